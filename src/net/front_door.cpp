/*
 * Accepts TCP connections on one port and routes each by its first bytes. accept_loop admits a
 * connection under the ConnectionCounter caps and spawns classify with the socket and its slot.
 * classify peeks until sniff_protocol decides, then passes socket and slot either to the HTTP/1.1
 * handler or to hand_to_grpc. hand_to_grpc moves the raw descriptor into grpc++ and records it,
 * with its slot, in the shared Http2Connections. close and hand_to_grpc share handover_mutex_ and
 * closed_, so no hand-over starts after close returns.
 */
#include "net/front_door.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vantro::net {
namespace {

// Exactly 24 bytes, which is why classify peeks into a 24-byte buffer.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_token_char(unsigned char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

// Compares only as many bytes as have arrived: "PRI * HT" gives NeedMore and all 24 give Http2.
// "POST" gives NeedMore on "P" alone, but Http1 once "PO" departs from the preface. Empty input is
// NeedMore.
Protocol sniff_protocol(std::string_view first) {
  if (first.empty()) return Protocol::NeedMore;
  std::size_t n = std::min(first.size(), kHttp2Preface.size());
  if (first.substr(0, n) == kHttp2Preface.substr(0, n)) {
    return n == kHttp2Preface.size() ? Protocol::Http2 : Protocol::NeedMore;
  }
  // An HTTP/1.1 request line starts with an upper-case method token.
  return is_token_char(static_cast<unsigned char>(first[0])) ? Protocol::Http1 : Protocol::Unknown;
}

FrontDoor::FrontDoor(asio::any_io_executor ex, grpc::Server& grpc_server, Http1Handler http1,
                     std::chrono::milliseconds sniff_timeout, ConnectionCaps caps,
                     std::shared_ptr<Http2Connections> http2)
    : ex_(ex),
      acceptor_(ex),
      grpc_server_(grpc_server),
      http1_(std::move(http1)),
      sniff_timeout_(sniff_timeout),
      counter_(ConnectionCounter::make(caps)),
      http2_(http2 ? std::move(http2) : std::make_shared<Http2Connections>()) {}

FrontDoor::~FrontDoor() = default;

boost::system::error_code FrontDoor::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Any failed step closes the acceptor, so a later listen starts from a closed acceptor.
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

tcp::endpoint FrontDoor::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void FrontDoor::start() {
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
}

void FrontDoor::close() {
  {
    std::lock_guard lock(handover_mutex_);
    closed_ = true;
  }
  // The acceptor belongs to the io threads: close it there.
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> FrontDoor::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors or a connection reset before accept: carry on
      // after a short pause rather than spinning on the error.
      asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // Without the peer address no key can be formed; the socket closes as it goes out of scope.
    if (peer_ec) continue;
    auto slot = counter_->admit(peer.address());
    if (!slot) continue;  // beyond a cap: the socket closes here
    asio::co_spawn(ex_, classify(std::move(socket), std::move(*slot)), asio::detached);
  }
}

asio::awaitable<void> FrontDoor::classify(tcp::socket socket, ConnectionSlot slot) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto accepted = std::chrono::steady_clock::now();
  // The deadline is fixed at accept, so NeedMore retries and spurious wakeups never extend it.
  const auto deadline = accepted + sniff_timeout_;
  std::array<char, 24> peeked{};
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timeout(ex_, deadline);
    auto which = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) ||
                           timeout.async_wait(use_tuple));
    if (which.index() == 1) co_return;  // silent too long
    if (std::get<0>(std::get<0>(which))) co_return;
    // MSG_PEEK leaves the bytes queued, so whichever side takes the socket reads them from the
    // start.
    ssize_t n = ::recv(socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // closed before saying anything
    if (n < 0) {
      // A readiness report with nothing to read yet loops back to wait again under the same
      // deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;
    }
    switch (sniff_protocol(std::string_view(peeked.data(), static_cast<std::size_t>(n)))) {
      case Protocol::Http2:
        hand_to_grpc(std::move(socket), std::move(slot));
        co_return;
      case Protocol::Http1:
        if (http1_) http1_(std::move(socket), accepted, std::move(slot));
        co_return;
      case Protocol::Unknown:
        co_return;
      case Protocol::NeedMore: {
        // A preface split across segments: the data already there keeps the
        // socket readable, so wait a little before peeking again.
        asio::steady_timer pause(ex_, std::chrono::milliseconds(2));
        co_await pause.async_wait(use_tuple);
        break;
      }
    }
  }
}

void FrontDoor::hand_to_grpc(tcp::socket socket, ConnectionSlot slot) {
  // Holding the lock through the whole hand-over makes close wait for any hand-over already under
  // way.
  std::lock_guard lock(handover_mutex_);
  if (closed_) return;  // the socket closes on return
  boost::system::error_code ec;
  const auto client = socket.remote_endpoint(ec).address();
  if (ec) return;
  // release detaches the descriptor, so the socket's destructor no longer closes it; from here
  // every path must close it or hand it off.
  const int fd = socket.release(ec);
  if (ec) return;
  // Out of descriptors for the duplicate: closed like a connection beyond
  // the caps.
  if (!http2_->add(fd, client, std::move(slot))) {
    ::close(fd);
    return;
  }
  // grpc++ takes ownership of the descriptor.
  grpc::AddInsecureChannelFromFd(&grpc_server_, fd);
}

}  // namespace vantro::net
