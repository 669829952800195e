#pragma once
// HTTP/2 connections after the front door has handed them to grpc++.
//
// grpc++ owns the descriptor from the hand-over on and tells nothing about
// the connection except its peer text ("fd:N", N being that descriptor). To
// still know when a connection is gone and to be able to end it, a duplicate
// of the descriptor is kept here:
//   - the connection keeps its place under the front door's caps until the
//     socket is shut down (grpc++ shuts a socket down before it closes it,
//     and a client's close or reset ends it too); a thread of its own waits
//     for that on an epoll set that asks for no event but hang-up and error,
//     so the connection's traffic wakes nobody;
//   - a connection whose client resets streams before they are answered
//     faster than the documented rate is shut down through the duplicate,
//     which grpc++ sees as the end of the connection (every call on it is
//     cancelled).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "net/connection_caps.hpp"

namespace vantro::net {

// How fast a client may reset streams before they are answered (HEADERS
// then RST_STREAM, the "rapid reset" flood): more than `resets` within one
// `window` closes the connection. Normal clients reset a stream when a user
// leaves or a deadline passes, far below this; a stream that has sent
// anything (a viewer's first update, an answer) does not count.
struct ResetRule {
  std::size_t resets = 200;
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
};

class Http2Connections {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the watching thread.
  explicit Http2Connections(ResetRule rule = {});
  // Stops the thread and forgets every connection (grpc++'s descriptors are
  // not touched; places under the caps are given back).
  ~Http2Connections();
  Http2Connections(const Http2Connections&) = delete;
  Http2Connections& operator=(const Http2Connections&) = delete;

  // Called just before `fd` is handed to grpc++: keeps a duplicate and
  // `slot` until the connection is gone. False (and nothing kept: the slot
  // is given back) when no duplicate can be made. Any thread.
  bool add(int fd, const boost::asio::ip::address& client, ConnectionSlot slot);

  // A stream the client reset before it was answered, on the connection
  // grpc++ names `peer`. When this one exceeds the rule, the connection is
  // shut down and its client's address returned (once per connection).
  // Unknown peers (in-process calls, connections already gone) are ignored.
  // Any thread.
  std::optional<boost::asio::ip::address> note_early_reset(std::string_view peer,
                                                           Clock::time_point now = Clock::now());

  // A number that names the connection grpc++ calls `peer` for as long as
  // it is open (descriptors are reused, these numbers are not); 0 for
  // unknown peers and connections being closed. Any thread.
  std::uint64_t id_of(std::string_view peer) const;

  // Connections still open. Any thread.
  std::size_t size() const;

  const ResetRule& rule() const { return rule_; }

 private:
  struct Entry;
  void watch();
  // With mutex_ held.
  void forget_locked(int fd);

  const ResetRule rule_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends the watching thread
  mutable std::mutex mutex_;
  // By grpc++'s descriptor; the epoll set carries the duplicate.
  std::unordered_map<int, std::unique_ptr<Entry>> by_fd_;
  std::unordered_map<std::uint64_t, int> fd_of_id_;  // epoll data to grpc++'s descriptor
  std::uint64_t next_id_ = 0;
  std::thread watcher_;
};

// grpc++'s descriptor in a peer text of the form "fd:N", or -1.
int descriptor_of_peer(std::string_view peer);

}  // namespace vantro::net
