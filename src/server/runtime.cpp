#include "server/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/exit_hooks.hpp"
#include "server/messages.hpp"

namespace vantro {

struct Runtime::Impl {
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mutex;
  bool stopped = false;
};

Runtime& Runtime::get() {
  // Deliberately never destroyed: the io_context may still hold coroutine
  // frames at exit, and destroying them after the interpreter is gone would
  // run their destructors against freed state. The threads are joined by the
  // exit hook instead.
  static Runtime* runtime = [] {
    auto* r = new Runtime;
    exit_hooks::add([r] { r->stop_and_join(); });
    return r;
  }();
  return *runtime;
}

Runtime::Runtime() : impl_(new Impl) {
  impl_->work.emplace(ioc_.get_executor());
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), messages::io_thread);
      ioc_.run();
    });
  }
}

boost::asio::any_io_executor Runtime::executor() { return ioc_.get_executor(); }

void Runtime::stop_and_join() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  ioc_.stop();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace vantro
