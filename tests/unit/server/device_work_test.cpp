// Device work leaves the io thread and comes back to it: the function runs on
// the device pool, the coroutine resumes on its own executor with the result
// (or the exception), and the function's captures are released exactly once.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/device_work.hpp"

namespace vantro {
namespace {

namespace asio = boost::asio;

TEST(DeviceWork, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  auto held = std::make_shared<int>(7);
  std::thread::id caller, worker, resumed;
  std::unique_ptr<int> result;  // move-only, not default-constructible in spirit
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        const auto work = [held, &worker] {
          worker = std::this_thread::get_id();
          return std::make_unique<int>(*held + 1);
        };
        result = co_await run_device_work(work);
        resumed = std::this_thread::get_id();
        const auto fails = [held]() -> int { throw std::runtime_error("device gone"); };
        try {
          co_await run_device_work(fails);
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  io.run();  // this thread is the "io thread"

  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 8);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_EQ(error, "device gone");
  // Every copy of the work (and its shared_ptr) was released once: a copy
  // released twice would have dropped this below 1 or freed it early.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace vantro
