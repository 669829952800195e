#pragma once
// A coroutine the session owns and can end: a subscription's forwarder or a
// light connection's feed. It runs on a strand of its own, so that cancel()
// may be called from any thread: the cancellation is delivered on the strand
// and ends the task at the wait it is in (a receive, a full viewer queue),
// without a word on the console.
//
// Lifetime: the task keeps this object alive until it has ended; `on_end`
// runs once, on the strand, whether the task finished on its own or was
// cancelled, and must not block.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace vantro {

class OwnedTask : public std::enable_shared_from_this<OwnedTask> {
 public:
  // Spawns `task` on a new strand of `executor`.
  static std::shared_ptr<OwnedTask> spawn(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<void> task, std::function<void()> on_end = {});

  OwnedTask(const OwnedTask&) = delete;
  OwnedTask& operator=(const OwnedTask&) = delete;

  // Any thread; never blocks. Idempotent; a task that has ended is left alone.
  void cancel();
  // Blocks until the task has ended. Never on an io thread.
  void wait_ended();
  bool ended() const;

 private:
  explicit OwnedTask(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {}
  void finish();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;  // strand only
  std::function<void()> on_end_;
  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

}  // namespace vantro
