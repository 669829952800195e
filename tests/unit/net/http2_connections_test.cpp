// HTTP/2 connections after the hand-over: the place under the caps is held
// until the socket is shut down or broken, and a connection that resets
// streams faster than the rule is shut down through the duplicate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "net/http2_connections.hpp"

using namespace std::chrono_literals;
using vantro::net::ConnectionCounter;
using vantro::net::descriptor_of_peer;
using vantro::net::Http2Connections;
using vantro::net::ResetRule;

namespace {

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A connected pair of TCP sockets on loopback: `server` stands for the
// descriptor grpc++ owns, `client` for the peer.
struct TcpPair {
  int server = -1;
  int client = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~TcpPair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  std::string peer() const { return "fd:" + std::to_string(server); }
};

// The watching thread frees entries on its own time: waits (generously)
// until `counter` holds `open` places.
bool open_becomes(const ConnectionCounter& counter, std::size_t open) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counter.open() != open) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the client end sees the end of the stream (or a reset) within a
// generous time.
bool client_sees_end(int client) {
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  char byte;
  return ::recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(Http2Connections, ReadsTheDescriptorOutOfThePeerText) {
  const std::pair<std::string, int> cases[] = {
      {"fd:7", 7}, {"fd:0", 0}, {"fd:123456", 123456}, {"fd:", -1}, {"fd:-3", -1}, {"fd:7x", -1},
      {"ipv4:127.0.0.1:5000", -1}, {"inproc", -1}, {"", -1}, {"fd:99999999999999999999", -1},
  };
  for (const auto& [peer, fd] : cases) EXPECT_EQ(descriptor_of_peer(peer), fd) << peer;
}

TEST(Http2Connections, HoldThePlaceUntilTheSocketIsShutDownOrBroken) {
  auto counter = ConnectionCounter::make({.per_address = 2, .total = 10});
  Http2Connections connections;
  TcpPair closed_by_server, reset_by_client, kept;
  for (const TcpPair* pair : {&closed_by_server, &reset_by_client}) {
    ASSERT_TRUE(connections.add(pair->server, kLoopback, std::move(*counter->admit(kLoopback))));
  }
  EXPECT_FALSE(counter->admit(kLoopback)) << "handed-over connections count under the per-address cap";
  EXPECT_EQ(connections.size(), 2u);

  // The owner shuts its socket down before closing it, as grpc++ does.
  ::shutdown(closed_by_server.server, SHUT_RDWR);
  ::close(std::exchange(closed_by_server.server, -1));
  ASSERT_TRUE(open_becomes(*counter, 1));
  // A client that resets its connection frees the place as well.
  linger hard{1, 0};
  ::setsockopt(reset_by_client.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(std::exchange(reset_by_client.client, -1));
  ASSERT_TRUE(open_becomes(*counter, 0));
  EXPECT_EQ(connections.size(), 0u);

  // Traffic on a live connection frees nothing.
  ASSERT_TRUE(connections.add(kept.server, kLoopback, std::move(*counter->admit(kLoopback))));
  ASSERT_EQ(::send(kept.client, "ping", 4, 0), 4);
  char buf[4];
  ASSERT_EQ(::recv(kept.server, buf, sizeof buf, 0), 4);
  EXPECT_EQ(counter->open(), 1u);
  EXPECT_NE(connections.id_of(kept.peer()), 0u);
}

TEST(Http2Connections, ShutsDownAConnectionThatResetsFasterThanTheRule) {
  const ResetRule rule{.resets = 5, .window = 10s};
  auto counter = ConnectionCounter::make({});
  Http2Connections connections(rule);
  TcpPair slow, fast;
  ASSERT_TRUE(connections.add(slow.server, kLoopback, std::move(*counter->admit(kLoopback))));
  ASSERT_TRUE(connections.add(fast.server, kLoopback, std::move(*counter->admit(kLoopback))));
  // Data the client sent before the shutdown is not left for the owner to
  // parse.
  ASSERT_EQ(::send(fast.client, "frames", 6, 0), 6);

  const auto t0 = Http2Connections::Clock::now();
  // As many as the rule allows in each window, window after window.
  for (int window = 0; window < 3; ++window) {
    for (std::size_t i = 0; i < rule.resets; ++i) {
      EXPECT_FALSE(connections.note_early_reset(slow.peer(), t0 + window * rule.window + i * 1ms));
    }
  }
  for (std::size_t i = 0; i < rule.resets; ++i) EXPECT_FALSE(connections.note_early_reset(fast.peer(), t0));
  const auto closed = connections.note_early_reset(fast.peer(), t0 + 1s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, kLoopback);
  EXPECT_FALSE(connections.note_early_reset(fast.peer(), t0 + 1s)) << "reported once";
  EXPECT_EQ(connections.id_of(fast.peer()), 0u) << "a connection being closed has no number";

  EXPECT_TRUE(client_sees_end(fast.client));
  char buf[8];
  EXPECT_LE(::recv(fast.server, buf, sizeof buf, MSG_DONTWAIT), 0) << "what was sent before is gone";
  ASSERT_TRUE(open_becomes(*counter, 1));
  EXPECT_NE(connections.id_of(slow.peer()), 0u);
  // Unknown peers are ignored.
  EXPECT_FALSE(connections.note_early_reset("inproc", t0));
  EXPECT_FALSE(connections.note_early_reset("fd:999999", t0));
}

TEST(Http2Connections, ADescriptorNumberUsedAgainIsANewConnection) {
  auto counter = ConnectionCounter::make({});
  Http2Connections connections(ResetRule{.resets = 1, .window = 10s});
  auto first = std::make_unique<TcpPair>();
  const int fd = first->server;
  ASSERT_TRUE(connections.add(fd, kLoopback, std::move(*counter->admit(kLoopback))));
  const auto first_id = connections.id_of(first->peer());
  EXPECT_FALSE(connections.note_early_reset(first->peer()));
  // The owner closes the descriptor without a shutdown; the number comes
  // back for the next connection before any hang-up was seen.
  ::close(std::exchange(first->server, -1));
  TcpPair second;
  ASSERT_EQ(::dup2(second.server, fd), fd);
  ::close(second.server);
  second.server = fd;
  ASSERT_TRUE(connections.add(fd, kLoopback, std::move(*counter->admit(kLoopback))));
  EXPECT_NE(connections.id_of(second.peer()), first_id);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections.note_early_reset(second.peer())) << "the old connection's resets do not carry over";
  first.reset();
  ASSERT_TRUE(open_becomes(*counter, 1)) << "the first connection's place is given back";
}
