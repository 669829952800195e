/*
 * Keeps a circular buffer of frames in which append overwrites the oldest frames under the mutex
 * and then wakes waiters. Readers either copy the whole window, unrolled from oldest_, or copy
 * only the frames newer than a count they hold. appended_ counts every frame ever appended,
 * including frames a long chunk pushes straight past the window, so wait_appended and copy_new
 * compare counts rather than ring positions.
 */
#include "graph/sliding_window.hpp"

#include <algorithm>

namespace vantro::graph {

SlidingWindow::SlidingWindow(std::size_t frames, std::uint16_t channels)
    : frames_(frames), channels_(channels), ring_(frames * channels, 0.0f) {}

audio::Status SlidingWindow::append(const audio::SampleChunk& chunk) {
  // A chunk with another channel count is rejected before locking, so the window stays exactly as
  // it was.
  if (chunk.channels != channels_) {
    return audio::Error{audio::ErrorKind::InvalidArgument,
                        "incompatible shapes: a chunk of " + std::to_string(chunk.frames) + " frames x " +
                            std::to_string(chunk.channels) + " channels cannot extend a window of " +
                            std::to_string(channels_) + " channels"};
  }
  // A zero-frame window would make store's modulo by frames_ divide by zero, and an empty chunk
  // changes nothing, so neither case locks or notifies.
  if (frames_ == 0 || chunk.frames == 0) return {};
  {
    std::lock_guard lock(mutex_);
    store(chunk);
  }
  // Notifying after the lock is released lets a woken wait_appended take the mutex at once.
  grown_.notify_all();
  return {};
}

void SlidingWindow::store(const audio::SampleChunk& chunk) {
  // Only the latest frames_ of the chunk can stay.
  std::size_t take = std::min(chunk.frames, frames_);
  // Example: with frames_ 4 and a chunk of 6 frames, take is 4 and src skips the chunk's first 2
  // frames.
  const float* src = chunk.samples.data() + (chunk.frames - take) * channels_;
  // The new frames overwrite the oldest ones, wrapping at the end.
  std::size_t first = std::min(take, frames_ - oldest_);
  std::copy_n(src, first * channels_, ring_.begin() + oldest_ * channels_);
  std::copy_n(src + first * channels_, (take - first) * channels_, ring_.begin());
  oldest_ = (oldest_ + take) % frames_;
  // Counts the whole chunk, not just the frames kept, so copy_new can tell that frames were
  // skipped.
  appended_ += chunk.frames;
}

std::uint64_t SlidingWindow::appended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

std::uint64_t SlidingWindow::wait_appended(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                                           std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // The predicate compares against `seen`, so an append that came before the wait is not missed;
  // on timeout or stop the unchanged count is returned.
  grown_.wait_until(lock, stop, until, [&] { return appended_ != seen; });
  return appended_;
}

void SlidingWindow::copy_to(std::vector<float>& out) const {
  out.resize(ring_.size());
  std::lock_guard lock(mutex_);
  auto split = ring_.begin() + oldest_ * channels_;
  auto after_oldest = std::copy(split, ring_.end(), out.begin());
  std::copy(ring_.begin(), split, after_oldest);
}

std::size_t SlidingWindow::copy_new(std::uint64_t* seen, std::vector<float>& out) const {
  std::lock_guard lock(mutex_);
  if (frames_ == 0) {
    out.clear();
    return 0;
  }
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(appended_ - *seen, frames_));
  *seen = appended_;
  out.resize(count * channels_);
  // The newest `count` frames end just before oldest_, wrapping at the start.
  const std::size_t first = (oldest_ + frames_ - count) % frames_;
  const std::size_t before_end = std::min(count, frames_ - first);
  std::copy_n(ring_.begin() + first * channels_, before_end * channels_, out.begin());
  std::copy_n(ring_.begin(), (count - before_end) * channels_, out.begin() + before_end * channels_);
  return count;
}

}  // namespace vantro::graph
