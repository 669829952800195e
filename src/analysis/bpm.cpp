/*
 * Estimates a tempo in beats per minute from a window of interleaved audio. Each frame is reduced
 * to a peak value and band-pass filtered through the convolver, and the result is quantised to 16
 * bits. The signal is cut into half-second chunks and the loudest point of each is kept. The
 * louder half of those peaks, restricted to the part the whole kernel covers and to amplitudes
 * above an onset threshold, are paired with their next few neighbours, and each interval becomes a
 * tempo folded into 90-180 BPM. The most frequent rounded tempo wins. `analyze_samples` takes a
 * whole window, while `analyze_new_frames` keeps a ten-second live signal across calls.
 */
#include "analysis/bpm.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "analysis/bpm_live.hpp"
#include "analysis/check.hpp"
#include "analysis/fir.hpp"
#include "analysis/frames.hpp"

namespace vantro::analysis {
namespace {

// Largest rate whose 60-fold fits 32 bits; beyond it the tempo numerator
// would wrap (to 0 for some rates, and a tempo of 0 never folds into range).
constexpr std::uint32_t kMaxSampleRate = std::numeric_limits<std::uint32_t>::max() / 60;
// Each peak is paired with at most the nine peaks after it, so the pair count grows linearly with
// the peak count.
constexpr std::size_t kPairsPerPeak = 9;
// Interval tempos are doubled or halved into this range; at 44100 Hz an interval of 33075 frames
// gives 80 BPM, which doubles to 160.
constexpr float kMinTempo = 90.0f;
constexpr float kMaxTempo = 180.0f;

// Returns its argument so it can sit in the constructor's initialiser list. The negated
// comparisons also reject NaN, which every ordered comparison fails. A rate of at least 2 keeps
// the half-second chunk at one frame or more.
const BpmDetectionAnalyzerConfig& checked(const BpmDetectionAnalyzerConfig& config) {
  if (config.sample_rate < 2 || config.sample_rate > kMaxSampleRate) {
    throw std::invalid_argument("sample_rate must be between 2 and " +
                                std::to_string(kMaxSampleRate) + " Hz, got " +
                                std::to_string(config.sample_rate));
  }
  if (!std::isfinite(config.low_frequency) || !std::isfinite(config.high_frequency) ||
      !(config.low_frequency <= config.high_frequency)) {
    throw std::invalid_argument(
        "low_frequency and high_frequency must be finite with low_frequency <= high_frequency, "
        "got " +
        detail::number_text(config.low_frequency) + " and " + detail::number_text(config.high_frequency));
  }
  if (!std::isfinite(config.transition_band) || !(config.transition_band > 0.0)) {
    throw std::invalid_argument("transition_band must be positive and finite, got " +
                                detail::number_text(config.transition_band));
  }
  return config;
}

// Truncates toward zero, so 44100 Hz and 0.5 s give 22050 frames, and 3 Hz and 0.5 s give 1.
std::size_t frames_for(std::uint32_t sample_rate, float seconds) {
  return static_cast<std::size_t>(static_cast<float>(sample_rate) * seconds);
}

std::vector<double> design_kernel(const BpmDetectionAnalyzerConfig& config) {
  return bandpass_filter(cutoff_from_frequency(config.sample_rate, config.low_frequency),
                         cutoff_from_frequency(config.sample_rate, config.high_frequency),
                         config.transition_band);
}

// dst[f - begin] = peak of frame f (see frames.hpp) for f in [begin, end).
// Returns whether any of them is infinite.
template <std::size_t kChannels>
VANTRO_VECTOR_CLONES bool envelope(const float* __restrict x, std::size_t begin, std::size_t end, std::size_t channels,
              double* __restrict dst) {
  const std::size_t stride = kChannels == 0 ? channels : kChannels;
  constexpr float inf = std::numeric_limits<float>::infinity();
  int infinite = 0;
  for (std::size_t f = begin; f < end; ++f) {
    const float peak = detail::frame_peak<kChannels>(x + f * stride, stride);
    infinite |= peak == inf;
    dst[f - begin] = peak;
  }
  return infinite != 0;
}

VANTRO_VECTOR_CLONES void quantise_block(const double* __restrict values, std::size_t count,
                                          std::int16_t* __restrict out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = quantise(values[i]);
  }
}

// The largest value of a chunk; vectorised, unlike a search that also keeps
// the position.
VANTRO_VECTOR_CLONES std::int16_t chunk_max(const std::int16_t* __restrict chunk, std::size_t size) {
  std::int16_t best = chunk[0];
  for (std::size_t i = 1; i < size; ++i) {
    best = chunk[i] > best ? chunk[i] : best;
  }
  return best;
}

// Sum of |x| over a block; vectorised.
VANTRO_VECTOR_CLONES std::int64_t absolute_sum(const std::int16_t* __restrict x, std::size_t size) {
  // Each value is widened to 32 bits before negation, so -32768 becomes 32768 rather than
  // overflowing.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::int32_t v = x[i];
    sum += v < 0 ? -v : v;
  }
  return sum;
}

}  // namespace

std::string display_text(BpmDetectionError) { return "did not find sufficient matches"; }
std::string debug_text(BpmDetectionError) { return "NoMatches"; }

// Ties go to the earliest group in `groups`; an empty span gives no tempo.
std::optional<float> most_common_tempo(std::span<const PeakIntervalGroup> groups) {
  const PeakIntervalGroup* best = nullptr;
  for (const auto& group : groups) {
    if (best == nullptr || group.count > best->count) {  // strictly more: the first of equals stays
      best = &group;
    }
  }
  return best ? std::optional<float>(best->tempo) : std::nullopt;
}

std::string tempo_text(float tempo) {
  char buf[64];
  // Fixed notation without a precision gives the shortest text that round-trips; std::to_string is
  // used only if the 64-byte buffer is too small.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, tempo, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(tempo);
}

// The chunk is half a second and the window ten seconds, both truncated by frames_for.
BpmDetectionAnalyzer::BpmDetectionAnalyzer(BpmDetectionAnalyzerConfig config)
    : config_(checked(config)),
      chunk_size_(frames_for(config.sample_rate, 0.5f)),
      window_size_(frames_for(config.sample_rate, 10.0f)),
      convolver_(design_kernel(config)) {}

BpmDetectionAnalyzer::~BpmDetectionAnalyzer() = default;
BpmDetectionAnalyzer::BpmDetectionAnalyzer(BpmDetectionAnalyzer&&) noexcept = default;
BpmDetectionAnalyzer& BpmDetectionAnalyzer::operator=(BpmDetectionAnalyzer&&) noexcept = default;

// The returned span points into `quantised_` and stays valid only until the next call reuses that
// buffer.
std::span<const std::int16_t> BpmDetectionAnalyzer::quantised_signal(const SampleWindow& samples) {
  const std::size_t frames = samples.frames();
  const std::size_t channels = samples.channels();
  const float* x = samples.samples().data();
  const std::size_t size = convolver_.output_size(frames);
  quantised_.resize(size);
  std::int16_t* quantised = quantised_.data();

  // The envelope is made block by block straight into the transform's input
  // and each filtered block is quantised as it comes out, so no window-sized
  // array of doubles is written or read.
  bool infinite = false;
  auto fill = [&](std::size_t begin, std::size_t end, double* dst) {
    switch (channels) {
      case 1:
        infinite |= envelope<1>(x, begin, end, 1, dst);
        break;
      case 2:
        infinite |= envelope<2>(x, begin, end, 2, dst);
        break;
      default:
        infinite |= envelope<0>(x, begin, end, channels, dst);
        break;
    }
  };
  auto sink = [&](std::size_t first, std::span<const double> values) {
    quantise_block(values.data(), values.size(), quantised + first);
  };
  convolver_.apply_blocks(frames, fill, sink);

  // The direct convolution recomputes every output from frame 0 and overwrites the block results
  // that `sink` wrote.
  if (infinite) {
    // An infinite sample spreads over a whole transform block; the direct
    // sum keeps it within the kernel's reach.
    std::vector<double> whole(frames);
    fill(0, frames, whole.data());
    const auto filtered = convolve(convolver_.kernel(), whole);
    sink(0, filtered);
  }
  return {quantised, size};
}

// With a chunk of 3 frames, a size of 10 gives 3 chunks; a trailing partial chunk never counts.
std::size_t BpmDetectionAnalyzer::chunk_count(std::size_t size) const {
  // The chunk count is taken in 32-bit floats; the integer quotient bounds it
  // so that rounding on very long signals never reads past the end.
  const auto by_float =
      static_cast<std::size_t>(static_cast<float>(size) / static_cast<float>(chunk_size_));
  return std::min(by_float, size / chunk_size_);
}

// The stable sort keeps equal amplitudes in position order, so ties are cut by position. floor(n /
// 2) peaks survive: 5 give 2, and 1 gives none. The survivors are then returned in position order.
std::vector<Peak> BpmDetectionAnalyzer::louder_half(std::vector<Peak> peaks) {
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const Peak& a, const Peak& b) { return a.amplitude > b.amplitude; });
  const auto keep = static_cast<std::size_t>(static_cast<float>(peaks.size()) * 0.5f);
  peaks.resize(keep);
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& a, const Peak& b) { return a.position < b.position; });
  return peaks;
}

// Each chunk's peak lies inside the chunk, so positions rise strictly from chunk to chunk. The
// backward scan always stops, because `best` occurs in the chunk.
std::vector<Peak> BpmDetectionAnalyzer::detect_peaks(std::span<const std::int16_t> signal) const {
  const std::size_t chunks = chunk_count(signal.size());
  std::vector<Peak> peaks;
  peaks.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::int16_t* chunk = signal.data() + c * chunk_size_;
    const std::int16_t best = chunk_max(chunk, chunk_size_);
    std::size_t last = chunk_size_ - 1;  // the last of equal values wins
    while (chunk[last] != best) {
      --last;
    }
    peaks.push_back({c * chunk_size_ + last, best});
  }
  return louder_half(std::move(peaks));
}

std::vector<Peak> BpmDetectionAnalyzer::onsets(std::span<const Peak> kept,
                                               std::span<const std::int16_t> signal,
                                               std::size_t frames) const {
  // Output k of the filter reads frames k - before .. k + after.
  const std::size_t taps = convolver_.kernel().size();
  // With 101 taps, before and after are both 50, so a 1000-frame window keeps outputs 50 .. 949.
  const std::size_t before = taps / 2;
  const std::size_t after = taps == 0 ? 0 : taps - 1 - before;
  // This guard also makes last >= first, so the absolute sum covers at least one value.
  if (signal.empty() || frames < before + after + 1) return {};
  const std::size_t first = before;
  const std::size_t last = std::min(frames - 1 - after, signal.size() - 1);
  return onsets_within(kept, first, last, absolute_sum(signal.data() + first, last - first + 1));
}

// The threshold is the larger of kOnsetFloor and kOnsetContrast times the mean absolute value over
// [first, last]. Peaks keep their input order.
std::vector<Peak> BpmDetectionAnalyzer::onsets_within(std::span<const Peak> kept, std::size_t first,
                                                      std::size_t last, std::int64_t absolute_sum) {
  const std::size_t count = last - first + 1;
  const double mean = static_cast<double>(absolute_sum) / static_cast<double>(count);
  const double threshold = std::max(static_cast<double>(kOnsetFloor), kOnsetContrast * mean);

  std::vector<Peak> onsets;
  for (const Peak& peak : kept) {
    if (peak.position >= first && peak.position <= last && peak.amplitude >= threshold) {
      onsets.push_back(peak);
    }
  }
  return onsets;
}

std::vector<PeakIntervalGroup> BpmDetectionAnalyzer::find_intervals(
    std::span<const Peak> peaks) const {
  // Cannot wrap, because checked() caps the rate at the 32-bit maximum over 60.
  const auto numerator = static_cast<float>(config_.sample_rate * 60u);
  std::vector<PeakIntervalGroup> groups;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const std::size_t last = std::min(peaks.size() - 1, i + kPairsPerPeak);
    for (std::size_t j = i + 1; j <= last; ++j) {
      const auto interval = static_cast<float>(peaks[j].position - peaks[i].position);
      float tempo = numerator / interval;
      while (tempo < kMinTempo) tempo *= 2.0f;
      while (tempo > kMaxTempo) tempo /= 2.0f;
      // Rounding to whole BPM lets groups match by equality, as the epsilon test compares whole
      // numbers.
      tempo = std::round(tempo);
      bool matched = false;
      for (auto& group : groups) {
        if (std::fabs(group.tempo - tempo) < std::numeric_limits<float>::epsilon()) {
          ++group.count;
          matched = true;
        }
      }
      if (!matched) {
        groups.push_back({1, tempo});
      }
    }
  }
  return groups;
}

std::variant<float, BpmDetectionError> BpmDetectionAnalyzer::vote(
    std::span<const Peak> onsets) const {
  // The first group of a stable sort by count, largest first.
  if (const auto tempo = most_common_tempo(find_intervals(onsets))) {
    return *tempo;
  }
  return BpmDetectionError::NoMatches;
}

std::variant<float, BpmDetectionError> BpmDetectionAnalyzer::detect_tempo(
    const SampleWindow& samples) {
  const auto signal = quantised_signal(samples);
  // The onset region and threshold depend on the kernel length and on this window's frame count.
  return vote(onsets(detect_peaks(signal), signal, samples.frames()));
}

std::variant<float, BpmDetectionError> BpmDetectionAnalyzer::detect_tempo_sliding(
    const SampleWindow& frames) {
  const std::size_t taps = convolver_.kernel().size();
  // A window shorter than the kernel has no inner part, so no onset.
  if (window_size_ < taps || taps == 0) return BpmDetectionError::NoMatches;
  // Created on the first call and then reused, so each later call pushes only the new frames into
  // the ten-second live signal.
  if (!live_) live_ = std::make_unique<LiveTempoSignal>(convolver_.kernel(), window_size_);
  live_->push(frames);
  const std::size_t chunks = chunk_count(live_->signal_size());
  std::vector<Peak> peaks;
  peaks.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    // One peak per whole chunk of the live signal, the same chunking that detect_peaks applies to
    // a full window.
    peaks.push_back(live_->peak_in(c * chunk_size_, (c + 1) * chunk_size_));
  }
  return vote(onsets_within(louder_half(std::move(peaks)), live_->first_inner(),
                            live_->last_inner(), live_->inner_absolute_sum()));
}

AnalysisOutcome BpmDetectionAnalyzer::analyze_new_frames(const SampleWindow& frames) {
  const auto tempo = detect_tempo_sliding(frames);
  if (const auto* error = std::get_if<BpmDetectionError>(&tempo)) {
    // Every detection failure is reported with the Unknown kind and the display text.
    return AudioAnalysisError{AudioAnalysisError::Kind::Unknown, display_text(*error)};
  }
  return Tempo{std::get<float>(tempo)};
}

AnalysisOutcome BpmDetectionAnalyzer::analyze_samples(const SampleWindow& samples) {
  const auto tempo = detect_tempo(samples);
  if (const auto* error = std::get_if<BpmDetectionError>(&tempo)) {
    return AudioAnalysisError{AudioAnalysisError::Kind::Unknown, display_text(*error)};
  }
  return Tempo{std::get<float>(tempo)};
}

}  // namespace vantro::analysis
