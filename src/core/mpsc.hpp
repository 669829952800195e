#pragma once
// Bounded multi-producer single-consumer queue. A send waits while the queue
// is full and fails only when the receiver is gone; a receive yields nothing
// once every sender is gone and the queue is drained.
//
// Thread-safety: senders on any thread or coroutine; one consumer. The
// consumer may attach a doorbell that is rung whenever an item arrives or the
// last sender leaves, so it can wait for several sources at once without
// taking an item it might then drop.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  BellList receiver_bells;
  BellList space_bells;

};
}  // namespace detail

enum class TryRecv { Item, Empty, Closed };

template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  MpscSender(const MpscSender& o) : MpscSender(o.state_) {}
  MpscSender(MpscSender&& o) noexcept : state_(std::move(o.state_)), bell_(std::move(o.bell_)) {}
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(state_, o.state_);
    std::swap(bell_, o.bell_);
    return *this;
  }
  ~MpscSender() { reset(); }

  void reset() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->cv.notify_all();
      state->receiver_bells.ring_all();
    }
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Waits (suspending the coroutine) while the queue is full. False when the
  // receiver is gone; the item is then dropped.
  boost::asio::awaitable<bool> send(T item) {
    assert(state_);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(item));
          state_->cv.notify_all();
          state_->receiver_bells.ring_all();
          co_return true;
        }
        if (!bell_) {
          bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
          state_->space_bells.add(bell_);
        }
      }
      co_await bell_->wait_or_throw();
    }
  }

  // Blocking form for threads.
  bool send_blocking(T item) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->receiver_alive) return false;
      if (state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(item));
        state_->cv.notify_all();
        state_->receiver_bells.ring_all();
        return true;
      }
      state_->cv.wait(lock);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
  std::shared_ptr<Doorbell> bell_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
      bell_ = std::move(o.bell_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  // Rings `bell` whenever an item arrives or the last sender leaves.
  void attach(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_bells.add(bell);
  }

  TryRecv try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    return try_recv_locked(out);
  }

  // Suspends until an item arrives (returned) or every sender is gone (nullopt).
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::optional<T> out;
      {
        std::lock_guard lock(state_->mutex);
        auto r = try_recv_locked(out);
        if (r == TryRecv::Item) co_return out;
        if (r == TryRecv::Closed) co_return std::nullopt;
        if (!bell_) {
          bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
          state_->receiver_bells.add(bell_);
        }
      }
      co_await bell_->wait_or_throw();
    }
  }

  // Blocking form for threads.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      std::optional<T> out;
      auto r = try_recv_locked(out);
      if (r == TryRecv::Item) return out;
      if (r == TryRecv::Closed) return std::nullopt;
      state_->cv.wait(lock);
    }
  }

  void close() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    state->items.clear();
    state->cv.notify_all();
    state->space_bells.ring_all();
  }

 private:
  TryRecv try_recv_locked(std::optional<T>& out) {
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      state_->cv.notify_all();
      state_->space_bells.ring_all();
      return TryRecv::Item;
    }
    return state_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
  }

  std::shared_ptr<detail::MpscState<T>> state_;
  std::shared_ptr<Doorbell> bell_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(std::size_t capacity) {
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace vantro
