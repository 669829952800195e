#pragma once
// A wake-up signal that a thread can ring and a coroutine can await. Rings
// coalesce (capacity one), so a ring that arrives between a consumer's check
// of its data and its wait is never lost; consumers re-check after waking.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
  // Cancellation (for example by an awaitable operator) throws
  // operation_aborted.
  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace vantro
