// A session's task ends when its owner cancels it, wherever it waits, and
// says so once; a task that ends on its own says so once too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/broadcast.hpp"
#include "server/owned_task.hpp"

namespace vantro {
namespace {

namespace asio = boost::asio;

// An io_context on two threads, as the server runs it.
struct TwoThreads {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  TwoThreads() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~TwoThreads() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

// Takes every value until the channel closes; counts what it took.
asio::awaitable<void> drain(BroadcastReceiver<int> rx, std::shared_ptr<std::atomic<int>> taken) {
  for (;;) {
    auto r = co_await rx.async_recv();
    if (r.status == RecvStatus::Closed) co_return;
    ++*taken;
  }
}

TEST(OwnedTask, CancelEndsATaskWaitingForValues) {
  TwoThreads rt;
  auto [tx, rx] = make_broadcast<int>(3);
  auto taken = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ends{0};
  auto task = OwnedTask::spawn(rt.io.get_executor(), drain(std::move(rx), taken), [&] { ++ends; });
  tx.send(1);
  while (taken->load() < 1) std::this_thread::yield();  // it took the value and waits again
  EXPECT_FALSE(task->ended());
  task->cancel();
  task->wait_ended();  // returns only once the task has ended
  EXPECT_EQ(ends.load(), 1);
  task->cancel();  // idempotent, also after the end
  tx.send(2);      // nobody takes it any more
  EXPECT_EQ(taken->load(), 1);
}

TEST(OwnedTask, ATaskThatEndsOnItsOwnSaysSoOnce) {
  TwoThreads rt;
  auto [tx, rx] = make_broadcast<int>(3);
  auto taken = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ends{0};
  auto task = OwnedTask::spawn(rt.io.get_executor(), drain(std::move(rx), taken), [&] { ++ends; });
  tx.send(1);
  tx.reset();  // the last sender goes: the task drains the channel and ends
  task->wait_ended();
  EXPECT_EQ(taken->load(), 1);
  task->cancel();
  EXPECT_EQ(ends.load(), 1);
}

}  // namespace
}  // namespace vantro
