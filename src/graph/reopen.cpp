#include "graph/reopen.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/console.hpp"
#include "graph/messages.hpp"

namespace vantro::graph {

Outage::Outage(std::string lost_prefix, std::string back_line)
    : lost_prefix_(std::move(lost_prefix)), back_line_(std::move(back_line)) {}

void Outage::lost(const std::string& error) {
  if (lost_.exchange(true, std::memory_order_acq_rel)) return;
  console::err(lost_prefix_ + ": " + error);
}

void Outage::flowing() {
  if (!lost_.load(std::memory_order_relaxed)) return;
  if (lost_.exchange(false, std::memory_order_acq_rel)) console::out(back_line_);
}

void keep_streaming(std::stop_token stop, Outage& outage,
                    const std::function<audio::Status()>& run_stream,
                    std::chrono::milliseconds interval) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  for (;;) {
    // The first attempt runs even when stop came first: a device that cannot
    // be opened is reported however briefly the node lived.
    audio::Status ended = run_stream();
    if (!ended.ok()) {
      outage.lost(ended.error().message);
    } else if (!stop.stop_requested()) {
      outage.lost(std::string(messages::stream_ended));
    }
    std::unique_lock lock(pause_mutex);
    // Nothing notifies `pause` but a stop request: an interruptible sleep.
    if (pause.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace vantro::graph
