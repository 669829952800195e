#pragma once
// Time limits of the HTTP/1.1 side (the gRPC-Web gateway on the gRPC port and
// the static file service), so that a client trickling a request head,
// sitting on a keep-alive connection or not reading its answer cannot hold a
// connection for long.
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Sets the time limit of the next request's head. The first request on a
// connection has `head` from when it was `accepted`. A later one has `idle`
// for its first byte to arrive (none to wait for when it is pipelined, so
// already buffered), then `head` from there: neither silence nor trickling
// holds a keep-alive connection for long. False when no byte came.
template <class Stream, class DynamicBuffer>
boost::asio::awaitable<bool> await_request_start(Stream& stream, DynamicBuffer& buffer, const Http1Limits& limits,
                                                 std::optional<std::chrono::steady_clock::time_point> accepted) {
  if (accepted) {
    stream.expires_at(*accepted + limits.head);
    co_return true;
  }
  if (buffer.size() == 0) {
    stream.expires_after(limits.idle);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
  }
  stream.expires_after(limits.head);
  co_return true;
}

}  // namespace vantro::net
