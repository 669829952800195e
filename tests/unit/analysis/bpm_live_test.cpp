// The tempo detector on a sliding window, updated from new frames only,
// against the whole window recomputed from scratch after every hop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/bpm.hpp"
#include "analysis/bpm_live.hpp"
#include "analysis/fir.hpp"
#include "bpm_reference.hpp"

namespace vantro::analysis {
namespace {

BpmDetectionAnalyzerConfig with_rate(std::uint32_t rate) {
  BpmDetectionAnalyzerConfig config;
  config.sample_rate = rate;
  return config;
}


std::variant<float, BpmDetectionError> recomputed_tempo(const BpmDetectionAnalyzer& analyzer,
                                                        std::span<const std::int16_t> signal,
                                                        std::size_t frames) {
  return analyzer.vote(analyzer.onsets(analyzer.detect_peaks(signal), signal, frames));
}

// Material of `frames` frames x `channels`.
enum class Material { Beats, Noise, BeatsWithGaps, Loud };

std::vector<float> material(Material kind, std::size_t frames, std::size_t channels, double rate,
                            unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(frames * channels, 0.0f);
  const double period = 60.0 / 132.0 * rate;
  for (std::size_t f = 0; f < frames; ++f) {
    const double phase = std::fmod(static_cast<double>(f), period) / rate;
    const double beat = 0.8 * std::exp(-phase / 0.05) *
                        std::sin(2.0 * std::numbers::pi * 60.0 * phase);
    for (std::size_t c = 0; c < channels; ++c) {
      float v = 0.0f;
      switch (kind) {
        case Material::Beats: v = static_cast<float>(beat) + 0.02f * uniform(gen); break;
        case Material::Noise: v = uniform(gen) * (f % 7000 < 3500 ? 1.0f : 0.1f); break;
        // Stretches of exact silence: many equal values, the last of which wins.
        case Material::BeatsWithGaps: v = (f / 3000) % 3 == 0 ? 0.0f : static_cast<float>(beat); break;
        // Beyond full scale: quantised values saturate.
        case Material::Loud: v = 3.0f * uniform(gen); break;
      }
      x[f * channels + c] = v;
    }
  }
  return x;
}

TEST(LiveTempoSignal, EqualsTheWholeWindowRecomputedAfterEveryHop) {
  // 4000 Hz keeps the direct sums of the reference short: a 40000-frame
  // window with 2000-frame chunks and the 599-tap kernel.
  struct Case {
    Material kind;
    std::size_t channels;
    unsigned seed;
  };
  for (const Case& c : {Case{Material::Beats, 2, 1}, Case{Material::Noise, 1, 2},
                        Case{Material::BeatsWithGaps, 2, 3}, Case{Material::Loud, 3, 4}}) {
    BpmDetectionAnalyzer analyzer(with_rate(4000));
    const std::size_t window = analyzer.window_size();
    LiveTempoSignal live(analyzer.kernel(), window);
    const auto input = material(c.kind, 3 * window, c.channels, 4000.0, c.seed);
    // What a whole-window analysis sees: silence before the first frame.
    std::vector<float> history(window * c.channels, 0.0f);
    std::mt19937 gen(c.seed);
    // Hops of every kind: none, one frame, less and more than a chunk, a
    // whole chunk, more than the window (older frames are never analysed).
    std::vector<std::size_t> hops{0, 1, 67, 2000, 2001, 133, window + 517, 1999};
    std::uniform_int_distribution<std::size_t> hop(1, 4500);
    for (int i = 0; i < 12; ++i) hops.push_back(hop(gen));
    std::size_t at = 0;
    for (std::size_t n : hops) {
      n = std::min(n, input.size() / c.channels - at);
      const std::span<const float> fresh(input.data() + at * c.channels, n * c.channels);
      live.push(SampleWindow(fresh, n, c.channels));
      const auto tempo = analyzer.detect_tempo_sliding(SampleWindow(fresh, n, c.channels));
      history.insert(history.end(), fresh.begin(), fresh.end());
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(window * c.channels));
      at += n;

      const auto expected = direct_quantised(analyzer, SampleWindow(history, c.channels));
      const auto signal = live.signal();
      ASSERT_EQ(signal.size(), live.signal_size());
      ASSERT_TRUE(signal == expected) << "material " << static_cast<int>(c.kind) << " at frame " << at;
      // Chunk peaks (the last of equal values) and the inner sum, as the
      // detector takes them from the ring.
      const std::size_t chunk = analyzer.chunk_size();
      std::vector<Peak> peaks;
      for (std::size_t k = 0; k < analyzer.chunk_count(signal.size()); ++k) {
        peaks.push_back(live.peak_in(k * chunk, (k + 1) * chunk));
      }
      EXPECT_EQ(BpmDetectionAnalyzer::louder_half(peaks), analyzer.detect_peaks(expected)) << at;
      std::int64_t inner = 0;
      for (std::size_t k = live.first_inner(); k <= live.last_inner(); ++k) inner += std::abs(expected[k]);
      EXPECT_EQ(live.inner_absolute_sum(), inner) << at;
      EXPECT_EQ(tempo, recomputed_tempo(analyzer, expected, window)) << at;
    }
  }
}

TEST(LiveTempoSignal, PeakInAnyRangeIsTheLastLargestValue) {
  // Ranges across the head, the cached blocks of the ring and the tail, on a
  // window that slid by an odd number of frames, so blocks and ranges do not
  // line up.
  BpmDetectionAnalyzer analyzer(with_rate(2000));
  LiveTempoSignal live(analyzer.kernel(), analyzer.window_size());
  auto input = material(Material::BeatsWithGaps, 26111, 1, 2000.0, 9);
  live.push(SampleWindow(input, 1));
  const auto signal = live.signal();
  std::mt19937 gen(5);
  std::uniform_int_distribution<std::size_t> position(0, signal.size() - 1);
  for (int i = 0; i < 300; ++i) {
    std::size_t a = position(gen), b = position(gen);
    if (a > b) std::swap(a, b);
    const std::size_t end = b + 1;
    Peak expected{a, signal[a]};
    for (std::size_t k = a; k < end; ++k) {
      if (signal[k] >= expected.amplitude) expected = {k, signal[k]};
    }
    ASSERT_EQ(live.peak_in(a, end), expected) << a << ".." << end;
  }
}

TEST(BpmDetectionAnalyzer, SlidingTempoEqualsTheWholeWindowAtEveryHop) {
  // The tempo itself, at the default rate, over beats and over noise, with
  // hops of the analyzer node's cadence (about 16 ms of frames) and others.
  for (Material kind : {Material::Beats, Material::Noise}) {
    BpmDetectionAnalyzer analyzer;
    const std::size_t window = analyzer.window_size();
    const auto input = material(kind, window + 60000, 2, 44100.0, 21);
    std::vector<float> history(window * 2, 0.0f);
    std::size_t at = 0;
    for (std::size_t n : {std::size_t{200000}, std::size_t{241000}, std::size_t{735},
                          std::size_t{22050}, std::size_t{12345}}) {
      const std::span<const float> fresh(input.data() + at * 2, n * 2);
      const auto sliding = analyzer.detect_tempo_sliding(SampleWindow(fresh, 2));
      history.insert(history.end(), fresh.begin(), fresh.end());
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(window * 2));
      at += n;
      const auto expected = direct_quantised(analyzer, SampleWindow(history, 2));
      EXPECT_EQ(sliding, recomputed_tempo(analyzer, expected, window)) << at;
      if (kind == Material::Beats && at >= window) {
        EXPECT_TRUE(std::holds_alternative<float>(sliding)) << at;  // a beat, not silence
      }
    }
  }
}

}  // namespace
}  // namespace vantro::analysis
