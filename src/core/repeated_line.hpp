#pragma once
// A failure that can repeat thousands of times a second (once per buffer, per
// analysis cycle or per sample) reported as episodes, so it never buries the
// rest of the console:
//   - the first occurrence of an episode is written as its own line, worded as
//     for a single failure;
//   - later occurrences are counted, and at most one summary line a second
//     tells how many there were: "{subject}: repeated N more times";
//   - when the condition ends (`clear`), a closing line gives the episode's
//     total: "{subject}: ended after N times".
// Callable from any thread; `clear` on a quiet reporter costs one atomic load,
// so hot paths may call it on every success.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vantro::console {

enum class Stream { out, err };

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `subject` names the failure in summary and closing lines, for example
  // "failed to produce to output (...)".
  RepeatedLine(Stream stream, std::string subject);

  // `count` occurrences at once. `make_line` (a callable returning the line as
  // a string) runs only when the line is written: at the start of an episode.
  template <class MakeLine>
  void report(MakeLine&& make_line, std::uint64_t count = 1) {
    report_at(Clock::now(), std::forward<MakeLine>(make_line), count);
  }
  // The condition ended: writes the closing line if an episode was running.
  void clear();

  // The same with an explicit time, for tests.
  template <class MakeLine>
  void report_at(Clock::time_point now, MakeLine&& make_line, std::uint64_t count = 1) {
    std::lock_guard lock(mutex_);
    if (!active_.load(std::memory_order_relaxed)) {
      start_episode(now, make_line(), count);
    } else {
      repeat(now, count);
    }
  }

  // Whether an episode is running.
  bool active() const { return active_.load(std::memory_order_acquire); }

 private:
  void start_episode(Clock::time_point now, const std::string& line, std::uint64_t count);
  void repeat(Clock::time_point now, std::uint64_t count);
  void write(const std::string& line) const;

  const Stream stream_;
  const std::string subject_;
  std::mutex mutex_;
  std::atomic<bool> active_{false};
  std::uint64_t total_ = 0;     // occurrences in this episode
  std::uint64_t unwritten_ = 0; // occurrences since the last line
  Clock::time_point last_line_{};
};

}  // namespace vantro::console
