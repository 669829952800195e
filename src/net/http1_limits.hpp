#pragma once
// Time limits of the HTTP/1.1 side (the gRPC-Web gateway on the gRPC port and
// the static file service), so that a client trickling a request head,
// sitting on a keep-alive connection or not reading its answer cannot hold a
// connection for long.
#include <chrono>
#include <cstddef>

namespace vantro::net {

struct Http1Limits {
  // A request head must be complete this long after the connection was
  // accepted (first request) or after the first byte of a later request
  // arrived; the body and the plain answers that follow get as long again.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A keep-alive connection may wait this long for the first byte of its next
  // request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Every write of an answer (a file block of at most kSendBlock bytes, or
  // what a call has produced) must be taken by the client within this time,
  // else the connection is closed: a reader that stalls is let go after it,
  // and one slower than kSendBlock per `send` (about 3 KiB/s) as well.
  std::chrono::milliseconds send{std::chrono::seconds(20)};
};

// The largest single write of a file answer.
inline constexpr std::size_t kSendBlock = 64 * 1024;

}  // namespace vantro::net
