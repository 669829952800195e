/*
 * Turns RepeatedLine's episodes into console lines on its chosen stream. start_episode writes the
 * first line and starts the count, repeat adds to it and writes at most one "repeated" summary per
 * second, and clear writes the closing total and resets. start_episode and repeat rely on
 * report_at already holding the mutex, while clear takes the mutex itself only after a lock-free
 * check.
 */
#include "core/repeated_line.hpp"

#include "core/console.hpp"
#include "core/messages.hpp"

namespace vantro::console {
namespace {

constexpr auto kSummaryInterval = std::chrono::seconds(1);

}  // namespace

RepeatedLine::RepeatedLine(Stream stream, std::string subject)
    : stream_(stream), subject_(std::move(subject)) {}

void RepeatedLine::write(const std::string& line) const {
  if (stream_ == Stream::out) {
    out(line);
  } else {
    err(line);
  }
}

void RepeatedLine::start_episode(Clock::time_point now, const std::string& line, std::uint64_t count) {
  write(line);
  active_.store(true, std::memory_order_release);
  total_ = count;
  // The first line stands for one occurrence; a batch reports the rest in the
  // next summary.
  unwritten_ = count - 1;
  last_line_ = now;
}

void RepeatedLine::repeat(Clock::time_point now, std::uint64_t count) {
  total_ += count;
  unwritten_ += count;
  // Example: a summary at t=0, then batches at 0.4 s and 1.1 s: the first only accumulates, the
  // second writes the sum of both and restarts the interval from 1.1 s.
  if (now - last_line_ >= kSummaryInterval) {
    write(messages::repeated(subject_, unwritten_));
    unwritten_ = 0;
    last_line_ = now;
  }
}

void RepeatedLine::clear() {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Checked again under the lock: another thread may have closed the episode between the first
  // load and taking the mutex, and its total must not be written twice.
  if (!active_.load(std::memory_order_relaxed)) return;
  write(messages::ended(subject_, total_));
  active_.store(false, std::memory_order_release);
  total_ = 0;
  unwritten_ = 0;
}

}  // namespace vantro::console
