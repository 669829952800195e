#pragma once
// Broadcast channel: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind; then the
// oldest values are dropped for it and its next receive reports how many it
// missed ("lagged by n"). When every sender is gone, receivers drain what is
// left and then see Closed. Senders never wait.
//
// Thread-safety: senders and receivers may live on any thread; one receiver
// object is used by one consumer at a time. Receive is available blocking
// (threads) and awaitable (coroutines on an Asio executor).
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/doorbell.hpp"

namespace vantro {

enum class RecvStatus { Ok, Lagged, Closed };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;     // set when status is Ok
  std::uint64_t lagged = 0;   // number of values missed when status is Lagged
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> buffer;          // values head_seq .. tail_seq-1
  std::uint64_t head_seq = 0;
  std::uint64_t tail_seq = 0;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  BellList bells;
  // Position of every receiver: values every receiver has passed are freed
  // at once, so a channel with a large capacity holds only what is unread.
  std::unordered_map<std::uint64_t, std::uint64_t> cursors;
  std::uint64_t next_receiver_id = 0;

  std::uint64_t add_receiver(std::uint64_t next) {
    ++receivers;
    auto id = next_receiver_id++;
    cursors[id] = next;
    return id;
  }
  void remove_receiver(std::uint64_t id) {
    --receivers;
    cursors.erase(id);
    trim();
  }
  void advance(std::uint64_t id, std::uint64_t next) {
    auto& c = cursors[id];
    bool was_min = c == head_seq;
    c = next;
    if (was_min) trim();
  }
  void trim() {
    std::uint64_t min = tail_seq;
    for (const auto& [id, c] : cursors) min = std::min(min, c);
    while (head_seq < min && !buffer.empty()) {
      buffer.pop_front();
      ++head_seq;
    }
  }

  void wake_all() {
    cv.notify_all();
    bells.ring_all();
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.state_) {}
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Drops this sender; the last one closes the channel.
  void reset() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->wake_all();
  }

  // Publishes a value; returns the number of receivers that will see it
  // (0: nobody is subscribed and the value is dropped).
  std::size_t send(T value) {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->buffer.push_back(std::move(value));
    ++state_->tail_seq;
    if (state_->buffer.size() > state_->capacity) {
      state_->buffer.pop_front();  // the oldest value is lost for slow receivers
      ++state_->head_seq;
    }
    state_->wake_all();
    return state_->receivers;
  }

  // A new receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->tail_seq;
    id_ = state_->add_receiver(next_);
  }
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    next_ = std::max(o.next_, state_->head_seq);
    id_ = state_->add_receiver(next_);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_), id_(o.id_), bell_(std::move(o.bell_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
      id_ = o.id_;
      bell_ = std::move(o.bell_);
    }
    return *this;
  }
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Nothing waiting: returns nullopt. Otherwise a value, a lag report or
  // Closed (only once every value is drained and every sender is gone).
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return try_recv_locked();
  }

  // Blocks the calling thread until a result is available.
  RecvResult<T> recv() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto r = try_recv_locked()) return std::move(*r);
      state_->cv.wait(lock);
    }
  }

  // Suspends the calling coroutine until a result is available.
  boost::asio::awaitable<RecvResult<T>> async_recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (auto r = try_recv_locked()) co_return std::move(*r);
        if (!bell_) {
          bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
          state_->bells.add(bell_);
        }
      }
      co_await bell_->wait_or_throw();
    }
  }

 private:
  std::optional<RecvResult<T>> try_recv_locked() {
    auto& s = *state_;
    if (next_ < s.head_seq) {
      RecvResult<T> r;
      r.status = RecvStatus::Lagged;
      r.lagged = s.head_seq - next_;
      next_ = s.head_seq;
      s.advance(id_, next_);
      return r;
    }
    if (next_ < s.tail_seq) {
      RecvResult<T> r;
      r.status = RecvStatus::Ok;
      r.value = s.buffer[static_cast<std::size_t>(next_ - s.head_seq)];
      ++next_;
      s.advance(id_, next_);
      return r;
    }
    if (s.senders == 0) return RecvResult<T>{};
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    // Moved out first: when this was the last handle, the state (and its
    // mutex) must outlive the lock.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->remove_receiver(id_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;
  std::shared_ptr<Doorbell> bell_;
};

// A new broadcast channel holding at most `capacity` values per slow receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace vantro
