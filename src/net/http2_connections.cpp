#include "net/http2_connections.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace vantro::net {

struct Http2Connections::Entry {
  std::uint64_t id;
  int dup;
  boost::asio::ip::address client;
  ConnectionSlot slot;
  Clock::time_point window_start{};
  std::size_t resets = 0;
  bool shut = false;
};

namespace {

// Epoll data of the wake-up descriptor; connections carry their id (from 1).
constexpr std::uint64_t kWakeId = 0;

// Ends a connection grpc++ owns. After the shutdown grpc++ reads the end of
// the stream and closes the connection, which cancels every call on it, and
// the kernel resets the connection if the client sends more. What the client
// sent before, up to a socket buffer of frames, would still be read and
// parsed first: it is discarded here (grpc++ may then see a frame cut short,
// which ends the connection all the same).
void shut_down(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  for (int i = 0; i < 64; ++i) {
    if (::recv(fd, nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace

int descriptor_of_peer(std::string_view peer) {
  constexpr std::string_view prefix = "fd:";
  if (!peer.starts_with(prefix)) return -1;
  peer.remove_prefix(prefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc{} || end != peer.data() + peer.size() || fd < 0) return -1;
  return fd;
}

Http2Connections::Http2Connections(ResetRule rule) : rule_(rule) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    const int err = errno;
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(err, std::generic_category(), "cannot watch HTTP/2 connections");
  }
  watcher_ = std::thread([this] { watch(); });
}

Http2Connections::~Http2Connections() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  watcher_.join();
  {
    std::lock_guard lock(mutex_);
    while (!by_fd_.empty()) forget_locked(by_fd_.begin()->first);
  }
  ::close(wake_);
  ::close(epoll_);
}

bool Http2Connections::add(int fd, const boost::asio::ip::address& client, ConnectionSlot slot) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  std::lock_guard lock(mutex_);
  // grpc++ has closed a connection with this descriptor already, or its
  // number could not have come back: the hang-up is still on its way.
  if (by_fd_.contains(fd)) forget_locked(fd);
  auto entry = std::make_unique<Entry>(Entry{++next_id_, dup, client, std::move(slot)});
  // No event asked for: epoll reports hang-up and error regardless.
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = entry->id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, dup, &ev) != 0) {
    ::close(dup);
    return false;
  }
  fd_of_id_[entry->id] = fd;
  by_fd_[fd] = std::move(entry);
  return true;
}

void Http2Connections::forget_locked(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  epoll_event unused{};
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->dup, &unused);
  ::close(it->second->dup);
  fd_of_id_.erase(it->second->id);
  by_fd_.erase(it);  // gives the place under the caps back
}

void Http2Connections::watch() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      if (events[static_cast<std::size_t>(i)].data.u64 == kWakeId) return;
      // Hang-up or error: the socket is shut down in both directions or
      // broken, so grpc++ is done with it (or about to be).
      auto it = fd_of_id_.find(events[static_cast<std::size_t>(i)].data.u64);
      if (it != fd_of_id_.end()) forget_locked(it->second);
    }
  }
}

std::optional<boost::asio::ip::address> Http2Connections::note_early_reset(std::string_view peer,
                                                                           Clock::time_point now) {
  const int fd = descriptor_of_peer(peer);
  if (fd < 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end() || it->second->shut) return std::nullopt;
  Entry& e = *it->second;
  if (e.resets == 0 || now - e.window_start >= rule_.window) {
    e.window_start = now;
    e.resets = 0;
  }
  if (++e.resets <= rule_.resets) return std::nullopt;
  e.shut = true;
  shut_down(e.dup);
  return e.client;
}

std::uint64_t Http2Connections::id_of(std::string_view peer) const {
  const int fd = descriptor_of_peer(peer);
  if (fd < 0) return 0;
  std::lock_guard lock(mutex_);
  auto it = by_fd_.find(fd);
  return it == by_fd_.end() || it->second->shut ? 0 : it->second->id;
}

std::size_t Http2Connections::size() const {
  std::lock_guard lock(mutex_);
  return by_fd_.size();
}

}  // namespace vantro::net
