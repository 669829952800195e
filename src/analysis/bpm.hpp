#pragma once
// The tempo detector: beats per minute from the last ten seconds of audio.
// The per-frame envelope is band-pass filtered to 100-150 Hz, the strongest
// point of every half second is found, the louder half of those peaks is
// kept, the kept peaks that are onsets (see onsets()) are paired with their
// next nine, and the distances are folded into 90-180 BPM and voted on. A
// window without two onsets (silence, the silent start-up window, a steady
// tone) has no tempo.
//
// Threads: one thread at a time per instance (it keeps scratch buffers); see
// analyzer.hpp. No state carries over from one analyze_samples call to the
// next; analyze_new_frames keeps the sliding window's signal (bpm_live.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/convolution.hpp"

namespace vantro::analysis {

class LiveTempoSignal;

struct BpmDetectionAnalyzerConfig {
  double high_frequency = 150.0;  // Hz, upper edge of the detection band
  double low_frequency = 100.0;   // Hz, lower edge
  double transition_band = 0.01;  // of the band-pass kernel, fraction of the sample rate
  std::uint32_t sample_rate = 44100;  // Hz of the analysed samples
};

struct Peak {
  std::size_t position;  // index into the quantised signal
  std::int16_t amplitude;
  bool operator==(const Peak&) const = default;
};

// One bar of the tempo histogram.
struct PeakIntervalGroup {
  std::size_t count;
  float tempo;  // whole beats per minute
  bool operator==(const PeakIntervalGroup&) const = default;
};

enum class BpmDetectionError { NoMatches };
// "did not find sufficient matches"
std::string display_text(BpmDetectionError error);
// "NoMatches"
std::string debug_text(BpmDetectionError error);

// The tempo of the group with the largest count; among equal counts the
// group created first. Absent for an empty histogram.
std::optional<float> most_common_tempo(std::span<const PeakIntervalGroup> groups);

// A filtered value scaled to 16 bits: x * 32767.5 truncated toward zero,
// saturated to -32768 and 32767 (values not a number give 0). The loudest
// moments saturate; zeroing them would turn them into silence.
inline std::int16_t quantise(double x) {
  const double v = x * 32767.5;
  double c = v < -32768.0 ? -32768.0 : v;
  c = c > 32767.0 ? 32767.0 : c;
  c = v == v ? c : 0.0;
  return static_cast<std::int16_t>(static_cast<int>(c));  // truncates toward zero
}

// The tempo as written on the console: shortest decimal form (120, not 120.0).
std::string tempo_text(float tempo);

class BpmDetectionAnalyzer final : public Analyzer {
 public:
  // Smallest amplitude of an onset, in quantised units: 2^-13 of full scale
  // (about -78 dB). Silence and the zero-filled window have none; music
  // 50 dB below full scale still has some.
  static constexpr std::int16_t kOnsetFloor = 4;
  // How far an onset stands out above the filtered signal's mean absolute value.
  static constexpr double kOnsetContrast = 2.5;

  // Derives chunk_size (half a second of frames) and window_size (ten
  // seconds) and designs the band-pass kernel. Throws std::invalid_argument
  // unless 2 <= sample_rate <= 71582788 (so that a chunk has a frame and 60
  // times the rate fits 32 bits), the band edges are finite with
  // low_frequency <= high_frequency, and the transition band is positive and
  // finite.
  explicit BpmDetectionAnalyzer(BpmDetectionAnalyzerConfig config = {});
  ~BpmDetectionAnalyzer() override;
  BpmDetectionAnalyzer(BpmDetectionAnalyzer&&) noexcept;
  BpmDetectionAnalyzer& operator=(BpmDetectionAnalyzer&&) noexcept;

  // Any number of frames and channels. Returns the tempo, or the error "did
  // not find sufficient matches" when fewer than two onsets are found.
  AnalysisOutcome analyze_samples(const SampleWindow& samples) override;
  // The same analysis of the window that slides over the frames given so
  // far, updated from the new frames only: the result equals the one of the
  // steps below on quantise(convolve(kernel, envelope)) of the latest
  // window_size() frames exactly (analyze_samples's transform-based filter
  // equals it to within rounding).
  bool analyzes_new_frames() const override { return true; }
  AnalysisOutcome analyze_new_frames(const SampleWindow& frames) override;
  std::variant<float, BpmDetectionError> detect_tempo_sliding(const SampleWindow& frames);
  std::size_t window_size() const override { return window_size_; }
  std::string name() const override { return "BpmDetectionAnalyzer"; }

  // The steps of analyze_samples, with the error as its own type.
  std::variant<float, BpmDetectionError> detect_tempo(const SampleWindow& samples);
  // Loudest point of every whole chunk (the last of equal values), the
  // louder half of them (rounded down; equal amplitudes in chunk order),
  // in position order.
  std::vector<Peak> detect_peaks(std::span<const std::int16_t> signal) const;
  // Number of whole chunks searched in a quantised signal of `size` values.
  std::size_t chunk_count(std::size_t size) const;
  // The louder half of the chunk peaks (rounded down; equal amplitudes in
  // chunk order), in position order.
  static std::vector<Peak> louder_half(std::vector<Peak> chunk_peaks);
  // The kept peaks that are onsets, in position order. A peak is an onset
  // when all three hold:
  // - the filter saw only samples of the window around it: within half a
  //   kernel of either end the filtered signal rings with the window's own
  //   edges (the envelope steps from nothing to its level there);
  // - its amplitude is at least kOnsetFloor;
  // - it stands out: at least kOnsetContrast times the mean absolute value
  //   of the filtered signal over the same inner part. A steady tone's
  //   filtered envelope is a steady oscillation whose peaks reach about
  //   pi / 2 times that mean; a beat's bursts reach several times the level
  //   between them (from about 4.5 for beats so loud that they saturate,
  //   over noise, to 15 for clean ones; about 6.5 for a drums-and-bass mix).
  // `signal` is the quantised signal of `frames` frames.
  std::vector<Peak> onsets(std::span<const Peak> kept, std::span<const std::int16_t> signal,
                           std::size_t frames) const;
  // The part of onsets() after the mean: the kept peaks within the inner
  // positions [first, last] whose amplitude reaches the floor and
  // kOnsetContrast times `absolute_sum` / (last - first + 1).
  static std::vector<Peak> onsets_within(std::span<const Peak> kept, std::size_t first,
                                         std::size_t last, std::int64_t absolute_sum);
  // Tempo histogram over each peak and its next nine, groups in creation order.
  std::vector<PeakIntervalGroup> find_intervals(std::span<const Peak> peaks) const;
  // The most common tempo of the onsets' intervals, or NoMatches.
  std::variant<float, BpmDetectionError> vote(std::span<const Peak> onsets) const;

  const BpmDetectionAnalyzerConfig& config() const { return config_; }
  std::size_t chunk_size() const { return chunk_size_; }
  // The band-pass kernel (599 taps with the default configuration).
  std::span<const double> kernel() const { return convolver_.kernel(); }

  // Quantised band-passed envelope of `samples` (convolve of the kernel with
  // the envelope, then quantise): envelope.size() - 1 + kernel().size() / 2
  // values. Exposed for tests and benchmarks.
  std::span<const std::int16_t> quantised_signal(const SampleWindow& samples);

 private:
  BpmDetectionAnalyzerConfig config_;
  std::size_t chunk_size_;
  std::size_t window_size_;
  FftConvolver convolver_;
  // Scratch, grown to the largest window seen.
  std::vector<std::int16_t> quantised_;
  // The sliding window's signal, made by the first analyze_new_frames.
  std::unique_ptr<LiveTempoSignal> live_;
};

}  // namespace vantro::analysis
