#pragma once
// A wake-up signal that a thread can ring and a coroutine can await. Rings
// coalesce (capacity one), so a ring that arrives between a consumer's check
// of its data and its wait is never lost; consumers re-check after waking.
#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vantro {

class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}

  // Any thread. Never blocks.
  void ring() { channel_.try_send(boost::system::error_code{}); }

  // One coroutine at a time. Completes at once if rung since the last wait.
  // Returns false when the wait was cancelled (for example by an awaitable
  // operator whose other branch won); no exception, since a forwarder's wait
  // is cancelled by its heartbeat timer in every quiet round.
  boost::asio::awaitable<bool> wait() {
    // No structured binding across co_await: g++ 12 miscompiles it.
    std::tuple<boost::system::error_code> r =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !std::get<0>(r);
  }

  // As wait, but a cancelled wait throws operation_aborted, ending the
  // receive loops built on it.
  boost::asio::awaitable<void> wait_or_throw() {
    std::tuple<boost::system::error_code> r =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (std::get<0>(r)) throw boost::system::system_error(std::get<0>(r));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The doorbells of a channel's waiting consumers, held weakly: a consumer
// that goes away leaves a dead entry, dropped when the list is rung or grows
// (pruning at doubling sizes keeps adding amortised O(1) even for a channel
// that is rarely rung, such as the shutdown signal). Guarded by the owning
// channel's mutex.
class BellList {
 public:
  void add(std::shared_ptr<Doorbell> bell) {
    if (bells_.size() >= prune_at_) {
      std::erase_if(bells_, [](const std::weak_ptr<Doorbell>& b) { return b.expired(); });
      prune_at_ = std::max<std::size_t>(16, 2 * bells_.size());
    }
    bells_.push_back(std::move(bell));
  }

  void ring_all() {
    std::erase_if(bells_, [](const std::weak_ptr<Doorbell>& b) {
      auto bell = b.lock();
      if (bell) bell->ring();
      return !bell;
    });
  }

 private:
  std::vector<std::weak_ptr<Doorbell>> bells_;
  std::size_t prune_at_ = 16;
};

}  // namespace vantro
