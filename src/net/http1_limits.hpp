#pragma once
// Time limits of the HTTP/1.1 side (the gRPC-Web gateway on the gRPC port and
// the static file service), so that a client trickling a request head,
// sitting on a keep-alive connection or not reading its answer cannot hold a
// connection for long.
#include <chrono>
#include <cstddef>

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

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

// While on, closing `socket` resets the connection and drops what the kernel
// still holds for it, instead of trying to deliver it for minutes: set around
// a write that may run out of time, so a client given up on does not keep
// kernel memory after its descriptor is gone. Off again for an orderly close.
template <class Socket>
void reset_on_close(Socket& socket, bool on) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(on, 0), ignored);
}

}  // namespace vantro::net
