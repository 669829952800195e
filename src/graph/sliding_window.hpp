#pragma once
// The latest frames of an input, oldest first: what an analyzer node
// analyses. Starts as silence. Thread-safe: the receive task appends while
// the analysis thread copies; each holds the lock only for a copy of the
// samples, never for an analysis. The analysis thread may sleep until frames
// arrive (wait_appended).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/types.hpp"

namespace vantro::graph {

class SlidingWindow {
 public:
  // `frames` x `channels`, all 0.0.
  SlidingWindow(std::size_t frames, std::uint16_t channels);

  // Appends the chunk's frames after the newest, keeping the latest
  // `frames`. A chunk of another channel count leaves the window unchanged
  // and returns why.
  audio::Status append(const audio::SampleChunk& chunk);
  // Copies the window, oldest frame first, row-major, into `out` (resized to
  // frames x channels).
  void copy_to(std::vector<float>& out) const;
  // Copies the frames appended since `*seen` frames had been appended (at
  // most the window's, oldest first) into `out` and sets `*seen` to the
  // count of frames appended so far. Returns the number of frames copied.
  std::size_t copy_new(std::uint64_t* seen, std::vector<float>& out) const;

  // Frames appended since creation.
  std::uint64_t appended() const;
  // Blocks until more than `seen` frames have been appended, `until` has
  // passed or `stop` is requested; returns the frames appended so far.
  std::uint64_t wait_appended(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                              std::stop_token stop) const;

  std::size_t frames() const { return frames_; }
  std::uint16_t channels() const { return channels_; }

 private:
  void store(const audio::SampleChunk& chunk);  // under mutex_

  const std::size_t frames_;
  const std::uint16_t channels_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any grown_;  // notified after each append
  std::vector<float> ring_;  // frames_ x channels_, circular by frame
  std::size_t oldest_ = 0;   // frame index of the oldest frame in ring_
  std::uint64_t appended_ = 0;  // frames appended since creation
};

}  // namespace vantro::graph
