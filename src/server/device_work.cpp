#include "server/device_work.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/exit_hooks.hpp"
#include "server/messages.hpp"

namespace vantro {
namespace {

// Two threads: a slow device holds one, and a second call (another session's
// device) still gets going. More would only open more devices at once.
constexpr unsigned kThreads = 2;

class DevicePool {
 public:
  DevicePool() : work_(ctx_.get_executor()) {
    for (unsigned i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), messages::device_thread);
        ctx_.run();
      });
    }
  }

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Lets the work in hand finish, then ends and joins the threads.
  void stop_and_join() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  bool stopped_ = false;
};

}  // namespace

boost::asio::any_io_executor device_work_executor() {
  // Never destroyed, like the runtime: coroutine frames waiting on it at exit
  // must not be destroyed after the interpreter is gone.
  static DevicePool* pool = [] {
    auto* p = new DevicePool;
    exit_hooks::add([p] { p->stop_and_join(); });
    return p;
  }();
  return pool->executor();
}

}  // namespace vantro
