/*
 * Keeps the sliding window's quantised signal current: push stores each new frame's envelope value
 * in a ring by absolute frame number, then filters each inner value once, when all its frames have
 * arrived, and keeps a running sum of absolute values. peak_in and signal read inner values from
 * the ring, through cached block maxima, and refilter the head and tail, which read past the
 * window's ends, at most once per push.
 */
#include "analysis/bpm_live.hpp"

#include <algorithm>
#include <bit>

#include "analysis/check.hpp"
#include "analysis/frames.hpp"

namespace vantro::analysis {
namespace {

// Outputs computed together: their sums stay in the first-level cache.
constexpr std::size_t kTile = 1024;

// out[i] = sum over j of a[j] * x[i + j], from 0.0 in order of j: each
// output's terms in the order `convolve` adds them, the loop over outputs
// vectorised.
VANTRO_VECTOR_CLONES void dot_tile(const double* __restrict a, std::size_t m,
                                   const double* __restrict x, std::size_t count,
                                   double* __restrict out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.0;
  // j outermost keeps each output's terms in order while the iterations over i stay independent.
  for (std::size_t j = 0; j < m; ++j) {
    const double aj = a[j];
    const double* xj = x + j;
    for (std::size_t i = 0; i < count; ++i) out[i] += aj * xj[i];
  }
}

// kChannels 1 and 2 fix the stride at compile time; 0 reads it from `channels`.
template <std::size_t kChannels>
void frame_peaks(const float* x, std::size_t frames, std::size_t channels, float* out) {
  const std::size_t stride = kChannels == 0 ? channels : kChannels;
  for (std::size_t f = 0; f < frames; ++f) out[f] = detail::frame_peak<kChannels>(x + f * stride, stride);
}

}  // namespace

// With 599 taps before_ and after_ are 299; a 441000-frame window gives a 524288-slot ring and
// next_inner_ 440701, so the zeroed inner_ and prefix_ already hold the silent window's values.
LiveTempoSignal::LiveTempoSignal(std::span<const double> kernel, std::size_t window_frames)
    : kernel_(kernel.begin(), kernel.end()),
      before_(kernel.size() / 2),
      after_(kernel.empty() ? 0 : kernel.size() - 1 - kernel.size() / 2),
      window_(window_frames),
      mask_(std::bit_ceil(std::max(window_frames, kBlock)) - 1),
      envelope_(mask_ + 1, 0.0f),
      inner_(mask_ + 1, 0),
      prefix_(mask_ + 1, 0),
      blocks_((mask_ + 1) / kBlock),
      total_(window_frames),
      next_inner_(window_frames - after_),
      head_(before_),
      tail_(kernel.size() < 2 ? 0 : kernel.size() - 2) {
  detail::check(!kernel_.empty() && kernel_.size() <= window_,
                "assertion failed: the kernel fits the window");
}

// With 599 taps and 441000 frames: 441298 values, of which 299 are head, 440402 inner and 597
// tail.
std::size_t LiveTempoSignal::signal_size() const { return window_ - 1 + before_; }

void LiveTempoSignal::push(const SampleWindow& frames) {
  const std::size_t n = frames.frames();
  if (n == 0) return;
  const std::size_t skip = n > window_ ? n - window_ : 0;  // never inside any window analysed
  // Skipped frames still advance total_, keeping ring slots aligned with absolute frame numbers.
  total_ += skip;
  const std::size_t channels = frames.channels();
  const float* x = frames.samples().data() + skip * channels;
  for (std::size_t done = skip; done < n;) {
    // Up to the end of the ring, then from its start.
    const std::size_t at = slot(total_);
    const std::size_t count = std::min(n - done, envelope_.size() - at);
    float* dst = envelope_.data() + at;
    switch (channels) {
      case 1: frame_peaks<1>(x, count, 1, dst); break;
      case 2: frame_peaks<2>(x, count, 2, dst); break;
      default: frame_peaks<0>(x, count, channels, dst); break;
    }
    x += count * channels;
    total_ += count;
    done += count;
  }
  const std::uint64_t first_needed = window_start() + before_;
  // This happens when more than window_ - taps + 1 frames arrived: the values passed over would
  // read overwritten frames, and none of them lies in the window. prefix_ restarts from 0 there,
  // since only differences within one run are read.
  if (next_inner_ < first_needed) {
    // The frames before a jump are gone; a new run of sums starts here.
    next_inner_ = first_needed;
    prefix_[slot(next_inner_)] = 0;
  }
  // A value is inner once its last frame, after_ past its own position, has arrived.
  compute_inner(total_ - after_);
  edges_fresh_ = false;
}

void LiveTempoSignal::filter_into(std::uint64_t from, std::size_t count, std::int16_t* out) {
  const std::size_t m = kernel_.size();
  scratch_.resize(std::min(count, kTile) + m - 1);
  filtered_.resize(std::min(count, kTile));
  const auto begin = static_cast<std::int64_t>(window_start());
  const auto end = static_cast<std::int64_t>(total_);
  for (std::size_t done = 0; done < count; done += kTile) {
    const std::size_t tile = std::min(kTile, count - done);
    // Output position p reads frames p - before_ through p + after_.
    const auto first = static_cast<std::int64_t>(from + done) - static_cast<std::int64_t>(before_);
    for (std::size_t i = 0; i < tile + m - 1; ++i) {
      const std::int64_t frame = first + static_cast<std::int64_t>(i);
      // Outside the window the envelope is silence, as in a whole-window
      // analysis: a term a * 0 changes no sum (at most the sign of a zero).
      scratch_[i] = frame >= begin && frame < end
                        ? static_cast<double>(envelope_[slot(static_cast<std::uint64_t>(frame))])
                        : 0.0;
    }
    dot_tile(kernel_.data(), m, scratch_.data(), tile, filtered_.data());
    for (std::size_t i = 0; i < tile; ++i) out[done + i] = quantise(filtered_[i]);
  }
}

void LiveTempoSignal::compute_inner(std::uint64_t end) {
  std::int16_t values[kTile];
  while (next_inner_ < end) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - next_inner_, kTile));
    filter_into(next_inner_, count, values);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = slot(next_inner_);
      inner_[at] = values[i];
      // The block's cached maximum may include this slot's old value.
      blocks_[at / kBlock].valid = false;
      const std::int32_t v = values[i];
      // |v| is taken in 32 bits because negating -32768 overflows int16_t; the wrapping uint64
      // sums still give exact differences.
      prefix_[slot(next_inner_ + 1)] = prefix_[at] + static_cast<std::uint64_t>(v < 0 ? -v : v);
      ++next_inner_;
    }
  }
}

void LiveTempoSignal::refresh_edges() {
  if (edges_fresh_) return;
  // head_ starts at window position 0 and tail_ at last_inner() + 1; both change whenever the
  // window moves.
  filter_into(window_start(), head_.size(), head_.data());
  filter_into(window_start() + last_inner() + 1, tail_.size(), tail_.data());
  edges_fresh_ = true;
}

LiveTempoSignal::BlockPeak LiveTempoSignal::block_peak(std::size_t block) {
  BlockPeak& cached = blocks_[block];
  // Cached until compute_inner stores into the block, across any number of slides.
  if (!cached.valid) {
    const std::int16_t* values = inner_.data() + block * kBlock;
    std::size_t best = 0;
    for (std::size_t i = 1; i < kBlock; ++i) {
      // >= keeps the last of equal values.
      if (values[i] >= values[best]) best = i;
    }
    cached = {values[best], static_cast<std::uint16_t>(best), true};
  }
  return cached;
}

Peak LiveTempoSignal::peak_in(std::size_t begin, std::size_t end) {
  detail::check(begin < end && end <= signal_size(), "assertion failed: a range of the signal");
  refresh_edges();
  Peak best{begin, 0};
  // found lets the first value win even when it is negative; otherwise the starting amplitude 0
  // would beat an all-negative range.
  bool found = false;
  auto offer = [&](std::size_t position, std::int16_t amplitude) {
    if (!found || amplitude >= best.amplitude) best = {position, amplitude};
    found = true;
  };
  std::size_t k = begin;
  for (; k < end && k < before_; ++k) offer(k, head_[k]);
  const std::size_t inner_end = std::min(end, last_inner() + 1);
  const std::uint64_t start = window_start();
  while (k < inner_end) {
    const std::size_t at = slot(start + k);
    const std::size_t in_block = at % kBlock;
    // The ring holds whole blocks, so an aligned block never wraps; lying wholly in range, it
    // stands for positions k .. k + kBlock - 1 through its cached maximum. Otherwise values are
    // read one by one up to the block boundary.
    if (in_block == 0 && k + kBlock <= inner_end) {
      const BlockPeak block = block_peak(at / kBlock);
      offer(k + block.offset, block.amplitude);
      k += kBlock;
    } else {
      const std::size_t stop = std::min(inner_end, k + (kBlock - in_block));
      for (; k < stop; ++k) offer(k, inner_[slot(start + k)]);
    }
  }
  for (; k < end; ++k) offer(k, tail_[k - (last_inner() + 1)]);
  return best;
}

std::int64_t LiveTempoSignal::inner_absolute_sum() const {
  const std::uint64_t first = window_start() + first_inner();
  const std::uint64_t end = window_start() + last_inner() + 1;
  return static_cast<std::int64_t>(prefix_[slot(end)] - prefix_[slot(first)]);
}

std::vector<std::int16_t> LiveTempoSignal::signal() {
  refresh_edges();
  std::vector<std::int16_t> out(head_.begin(), head_.end());
  for (std::size_t k = first_inner(); k <= last_inner(); ++k) out.push_back(inner_[slot(window_start() + k)]);
  out.insert(out.end(), tail_.begin(), tail_.end());
  return out;
}

}  // namespace vantro::analysis
