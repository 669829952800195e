#pragma once
// Latest-value (watch) channel: one sender publishes values; every receiver
// can read the current value and wait until it changes after the version it
// last saw, or learn that the sender is gone. Used for the shutdown signal.
//
// Thread-safety: any thread; one receiver object per consumer at a time.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/doorbell.hpp"

namespace vantro {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  BellList bells;

  void wake_all() {
    cv.notify_all();
    bells.ring_all();
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  // A clone has seen what the original has seen.
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept
      : state_(std::move(o.state_)), seen_(o.seen_), bell_(std::move(o.bell_)) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      seen_ = o.seen_;
      bell_ = std::move(o.bell_);
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Rings `bell` on every change and when the sender goes away.
  void attach(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(state_->mutex);
    state_->bells.add(bell);
  }

  // Non-blocking: true (marked seen) if changed, false if the sender is gone,
  // nullopt if neither.
  std::optional<bool> poll() {
    std::lock_guard lock(state_->mutex);
    return poll_locked();
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Blocks until a value newer than the last seen one is published (true,
  // marked seen) or the sender is gone (false).
  bool wait_changed() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto r = poll_locked()) return *r;
      state_->cv.wait(lock);
    }
  }

  // Awaitable form of wait_changed.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (auto r = poll_locked()) co_return *r;
        if (!bell_) {
          bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
          state_->bells.add(bell_);
        }
      }
      co_await bell_->wait_or_throw();
    }
  }

 private:
  std::optional<bool> poll_locked() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    return std::nullopt;
  }
  void release() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<Doorbell> bell_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  // Publishes a new value; returns false (and publishes nothing) when no
  // receiver is left.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
    return true;
  }

  // Closes the channel: receivers waiting for a change see the sender gone.
  void close() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->wake_all();
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state);
  return {WatchSender<T>(state), std::move(rx)};
}

}  // namespace vantro
