/*
 * Counts admitted connections in total and per address key under one mutex. admit hands out a Slot
 * that holds a shared pointer to the counter, so the counter outlives every Slot it issued.
 * Destroying a Slot, or moving another into it, calls back into release.
 */
#include "net/connection_caps.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vantro::net {
namespace {

std::array<unsigned char, 16> key_of(const boost::asio::ip::address& peer) {
  std::array<unsigned char, 16> key{};
  if (peer.is_v6() && !peer.to_v6().is_v4_mapped()) {
    const auto bytes = peer.to_v6().to_bytes();
    std::copy_n(bytes.begin(), 8, key.begin());  // the /64
    key[15] = 6;
  } else {
    const auto v4 = peer.is_v4() ? peer.to_v4() : boost::asio::ip::make_address_v4(
                                                      boost::asio::ip::v4_mapped, peer.to_v6());
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    key[15] = 4;
  }
  return key;
}

}  // namespace

void ConnectionCounter::Slot::release() {
  // Moving the pointer out first makes a second release do nothing.
  if (auto counter = std::move(counter_)) counter->release(key_);
  counter_.reset();
}

std::optional<ConnectionSlot> ConnectionCounter::admit(const boost::asio::ip::address& peer) {
  const auto key = key_of(peer);
  std::lock_guard lock(mutex_);
  if (total_ >= caps_.total) return std::nullopt;
  auto& count = per_address_[key];
  if (count >= caps_.per_address) return std::nullopt;
  ++count;
  ++total_;
  return Slot(shared_from_this(), key);
}

void ConnectionCounter::release(const Slot::Key& key) {
  std::lock_guard lock(mutex_);
  --total_;
  auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::size_t ConnectionCounter::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // Returns 0 when the limit cannot be read; a failed raise keeps and returns the old soft limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vantro::net
