#pragma once
// The tempo detector's quantised signal over a window that slides with the
// audio, kept current from the new frames only.
//
// A filtered value whose kernel lies wholly inside the window (an inner
// value) depends on nothing but the frames it reads, so it is computed once,
// when its last frame arrives, and kept in a ring by absolute frame number
// until the window has slid past it. Only the values within half a kernel of
// the window's two ends read past an end (as silence) and change whenever the
// window moves; they are recomputed on demand, about 900 values at 44100 Hz.
// Chunk peaks come from per-block maxima of the ring, so a window that slides
// by any number of frames (not only whole chunks) costs a few hundred reads
// per chunk.
//
// Every filtered value is the sum of `convolve` (fir.hpp) in the same order
// of terms, so the signal equals quantise(convolve(kernel, envelope)) of the
// window exactly, bit for bit, not just to within rounding.
//
// Threads: one thread at a time. Memory: about 13 bytes per frame of window.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/bpm.hpp"

namespace vantro::analysis {

class LiveTempoSignal {
 public:
  // `kernel` has an odd or even number of taps, at most `window_frames`
  // (checked). The window starts as `window_frames` frames of silence.
  LiveTempoSignal(std::span<const double> kernel, std::size_t window_frames);

  // Appends frames (any channel count) after the newest; the window keeps
  // the latest window_frames of them.
  void push(const SampleWindow& frames);

  // The window's quantised signal has window_frames - 1 + taps / 2 values.
  std::size_t signal_size() const;
  // Inner positions: [first_inner(), last_inner()].
  std::size_t first_inner() const { return before_; }
  std::size_t last_inner() const { return window_ - 1 - after_; }
  // The largest value among signal positions [begin, end) (begin < end <=
  // signal_size()) and its position; the last of equal values wins.
  Peak peak_in(std::size_t begin, std::size_t end);
  // Sum of |value| over the inner positions.
  std::int64_t inner_absolute_sum() const;
  // The whole signal, for tests.
  std::vector<std::int16_t> signal();

 private:
  static constexpr std::size_t kBlock = 512;  // values per cached maximum
  struct BlockPeak {
    std::int16_t amplitude = 0;
    std::uint16_t offset = 0;  // last position of the maximum within the block
    bool valid = false;
  };

  std::size_t slot(std::uint64_t position) const { return static_cast<std::size_t>(position) & mask_; }
  std::uint64_t window_start() const { return total_ - window_; }
  void compute_inner(std::uint64_t end);
  void refresh_edges();
  // Filters env[from - before_ ..] (silence outside [window_start(), total_))
  // into `count` quantised values.
  void filter_into(std::uint64_t from, std::size_t count, std::int16_t* out);
  BlockPeak block_peak(std::size_t block);

  std::vector<double> kernel_;
  std::size_t before_;  // taps / 2: frames a value reads before its own
  std::size_t after_;   // frames it reads after its own
  std::size_t window_;
  std::size_t mask_;    // ring size - 1 (a power of two of at least window_)

  std::vector<float> envelope_;        // by absolute frame
  std::vector<std::int16_t> inner_;    // quantised inner values, by absolute position
  std::vector<std::uint64_t> prefix_;  // sum of |inner| before each position (wrapping)
  std::vector<BlockPeak> blocks_;

  std::uint64_t total_;       // frames so far, counting the initial silence
  std::uint64_t next_inner_;  // first position whose inner value is not computed
  bool edges_fresh_ = false;
  std::vector<std::int16_t> head_;  // positions [0, before_)
  std::vector<std::int16_t> tail_;  // positions [last_inner() + 1, signal_size())
  std::vector<double> scratch_;
  std::vector<double> filtered_;
};

}  // namespace vantro::analysis
