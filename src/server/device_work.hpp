#pragma once
// Sound-device work of the controller calls, kept off the io threads.
// Looking a device up opens it, and an open can take seconds (a sound server
// slow to answer, a device busy elsewhere); on an io thread that would stall
// heartbeats, gRPC-Web and every other call. `run_device_work` runs a
// function on a small pool of threads of its own ("vantro devices") and
// resumes the calling coroutine on its own executor with the result; the io
// thread serves other work meanwhile.
//
// The pool is created on first use and joined at process exit; work still
// running then is waited for (an open that never returns holds exit, as it
// held an io thread before).
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantro {

// Any thread. Creates the pool on first call.
boost::asio::any_io_executor device_work_executor();

namespace detail {

// The coroutine that calls `fn` on the pool. A free function, so that `fn` is
// a parameter copied into the coroutine's frame (a lambda coroutine would
// reach its captures through the closure object, which co_spawn does not keep
// where the frame can find it).
template <class R, class F>
boost::asio::awaitable<std::optional<R>> call_on_pool(F fn) {
  co_return std::optional<R>(fn());
}

}  // namespace detail

// Runs a copy of `fn` (a blocking, copyable callable) on the device pool;
// completes on the caller's executor with its result. `fn` must not touch
// io-thread-only state. It is taken by reference so that callers name it
// before the co_await: GCC 12 can destroy a temporary argument inside a
// co_await expression twice (a lambda holding a shared_ptr then releases it
// twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_device_work(const F& fn) {
  using R = std::invoke_result_t<F&>;
  // co_spawn completes with a default-constructed value when the function
  // throws (the exception is rethrown here); the optional lets R be any
  // movable type.
  auto op = boost::asio::co_spawn(device_work_executor(), detail::call_on_pool<R>(fn), boost::asio::use_awaitable);
  std::optional<R> result = co_await std::move(op);
  co_return std::move(*result);
}

// A temporary function object is refused at compile time: name it first.
template <class F>
  requires(!std::is_lvalue_reference_v<F>)
void run_device_work(F&& fn) = delete;

}  // namespace vantro
