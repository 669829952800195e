#pragma once
// The one receive loop of the audio graph's subscribers: take every value of
// a broadcast receiver and hand it on, say when values were lost, and stop
// when the channel closes or the subscriber is done.
//
// Losses are worded "{subject}: {error}" on the label's stream, {error} being
// "Lagged(n)" / "Closed" or "channel lagged by n" / "channel closed" as the
// subscriber has always written them. A subscriber that keeps falling behind
// would write such a line every few values; lag is therefore reported as an
// episode (console::RepeatedLine): its first line, at most one summary a
// second, and a closing line once a second has passed without loss. The
// closed channel is written once, and ends the loop.
//
// The loop runs as a coroutine on the caller's executor and never blocks.
// Spawn it (co_spawn with `detached`) rather than awaiting it inside a larger
// expression: its arguments are taken by value.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/broadcast.hpp"
#include "core/console.hpp"
#include "core/repeated_line.hpp"
#include "graph/messages.hpp"

namespace vantro::graph {

struct ReceiveLabel {
  // How {error} is worded.
  enum class Form {
    Debug,    // Lagged(n), Closed
    Display,  // channel lagged by n, channel closed
  };
  std::string subject;
  Form form = Form::Debug;
  console::Stream stream = console::Stream::err;

  std::string line(RecvStatus status, std::uint64_t lagged) const {
    const bool closed = status == RecvStatus::Closed;
    if (form == Form::Debug) {
      return subject + ": " + (closed ? std::string(messages::closed_debug) : messages::lagged_debug(lagged));
    }
    return subject + ": " + (closed ? std::string(messages::closed_display) : messages::lagged_display(lagged));
  }
};

// Calls `on_value` with every value received, in order, until the channel
// closes or `on_value` returns false. `on_value(T&&)` may return void (go
// on), bool, or boost::asio::awaitable<bool> (awaited before the next
// receive, so a slow consumer lags instead of holding the sender up).
// With `stopped`, the loop also ends, without a word, at its first wake-up
// after `*stopped` became true (its owner was stopped).
//
//   ReceiveLabel label{"output receive error", ReceiveLabel::Form::Debug, console::Stream::out};
//   co_spawn(executor, for_each_received(node.subscribe(), label,
//                                        [](Result&& r) { use(r); }, stop_flag),
//            detached);
template <class T, class OnValue>
boost::asio::awaitable<void> for_each_received(BroadcastReceiver<T> receiver, ReceiveLabel label, OnValue on_value,
                                               std::shared_ptr<const std::atomic<bool>> stopped = nullptr) {
  using Clock = std::chrono::steady_clock;
  // Lag is over once this long has passed without any.
  constexpr auto kQuietAfterLag = std::chrono::seconds(1);
  console::RepeatedLine lagging(label.stream, label.subject);
  Clock::time_point last_lag{};
  for (;;) {
    RecvResult<T> r = co_await receiver.async_recv();
    if (stopped && stopped->load(std::memory_order_acquire)) co_return;
    if (r.status == RecvStatus::Closed) {
      lagging.clear();
      const std::string line = label.line(r.status, 0);
      if (label.stream == console::Stream::out) {
        console::out(line);
      } else {
        console::err(line);
      }
      co_return;
    }
    if (r.status == RecvStatus::Lagged) {
      last_lag = Clock::now();
      lagging.report([&] { return label.line(r.status, r.lagged); });
      continue;
    }
    if (lagging.active() && Clock::now() - last_lag >= kQuietAfterLag) lagging.clear();
    using Returned = std::invoke_result_t<OnValue&, T&&>;
    if constexpr (std::is_void_v<Returned>) {
      on_value(std::move(*r.value));
    } else if constexpr (std::is_same_v<Returned, bool>) {
      if (!on_value(std::move(*r.value))) co_return;
    } else {
      // Named first: no temporary with a destructor inside the co_await
      // (GCC 12 can destroy it twice).
      Returned next = on_value(std::move(*r.value));
      if (!co_await std::move(next)) co_return;
    }
  }
}

}  // namespace vantro::graph
