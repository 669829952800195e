#pragma once
// Time limits of the HTTP/1.1 side (the gRPC-Web gateway on the gRPC port and
// the static file service), so that a client trickling a request head or
// sitting on a keep-alive connection cannot hold a connection for long.
#include <chrono>

namespace vantro::net {

struct Http1Limits {
  // A request head must be complete this long after the connection was
  // accepted (first request) or after the first byte of a later request
  // arrived; the body and the plain answers that follow get as long again.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A keep-alive connection may wait this long for the first byte of its next
  // request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

}  // namespace vantro::net
