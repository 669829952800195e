#include "analysis/spectral.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace vantro::analysis {
namespace {

SpectralFrame analyze(SpectralAnalyzer& analyzer, const std::vector<float>& samples,
                      std::size_t channels) {
  auto outcome = analyzer.analyze_samples(SampleWindow(samples, channels));
  EXPECT_TRUE(std::holds_alternative<SpectralFrame>(outcome));
  return std::get<SpectralFrame>(std::move(outcome));
}

std::vector<float> bands(const SpectralFrame& r) { return r.bands; }

// Stereo noise plus a tone, scaled differently per call.
std::vector<float> test_window(unsigned seed, std::size_t channels = 2) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const float scale = 0.05f + 0.3f * static_cast<float>(seed % 4);
  std::vector<float> x(2048 * channels);
  for (std::size_t f = 0; f < 2048; ++f) {
    const float tone = std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * f / 44100.0f);
    for (std::size_t c = 0; c < channels; ++c) {
      x[f * channels + c] = scale * (0.5f * tone + 0.2f * dist(gen));
    }
  }
  return x;
}

TEST(SpectralAnalyzer, FirstSilentWindowGivesTheInitialBandValue) {
  SpectralAnalyzer analyzer;
  const std::vector<float> silence(2048 * 2, 0.0f);
  const auto first = analyze(analyzer, silence, 2);
  EXPECT_EQ(first.bands.size(), 24u);
  EXPECT_EQ(first.volume, 0.0f);
  // A = 0.099, N = 0, B = 0.05, C = 0.0025, D = 0.099025.
  const float c = 0.05f * 0.05f;
  const float d = 0.01f * c + 0.99f * 0.1f;
  EXPECT_EQ(bands(first), std::vector<float>(24, c / d));
  EXPECT_NEAR(c / d, 0.02525f, 1e-5f);

  // The levels keep decaying on further silent calls.
  const auto second = analyze(analyzer, silence, 2);
  EXPECT_NE(bands(second), bands(first));
  EXPECT_EQ(bands(second), std::vector<float>(24, bands(second)[0]));
}

TEST(SpectralAnalyzer, VolumeIsTheLargestAbsoluteSample) {
  SpectralAnalyzer analyzer;
  auto x = test_window(1);
  x[777] = -1.0f;
  EXPECT_EQ(analyze(analyzer, x, 2).volume, 1.0f);
}

TEST(SpectralAnalyzer, ChannelsReduceToTheirMean) {
  // Results over several calls (state included) are identical whether the
  // frames come as one channel holding the mean or spread over 2 or 8; the
  // volume is the largest absolute sample of any channel.
  for (std::size_t channels : {2, 8}) {
    SpectralAnalyzer mono, multi;
    for (unsigned call = 0; call < 4; ++call) {
      auto x = test_window(10 + call, channels);
      x[100 * channels + channels - 1] = -0.95f;  // a peak in the last channel only
      std::vector<float> mean(2048, 0.0f);
      for (std::size_t f = 0; f < 2048; ++f) {
        for (std::size_t c = 0; c < channels; ++c) mean[f] += x[f * channels + c];
        mean[f] /= static_cast<float>(channels);
      }
      const auto a = analyze(mono, mean, 1);
      const auto b = analyze(multi, x, channels);
      EXPECT_EQ(bands(a), bands(b)) << channels << " channels, call " << call;
      EXPECT_EQ(b.volume, 0.95f);
      EXPECT_LT(a.volume, 0.95f);
    }
  }
}

// A sine of `frequency` Hz, the same in both channels.
std::vector<float> sine_window(float frequency, std::uint32_t rate, float amplitude = 0.5f) {
  std::vector<float> x(2048 * 2);
  for (std::size_t f = 0; f < 2048; ++f) {
    const double t = static_cast<double>(f) / rate;
    x[2 * f] = x[2 * f + 1] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t));
  }
  return x;
}

// The band whose triangle is highest at `frequency`, and every band whose
// triangle reaches it at all.
std::size_t band_holding(const FilterBank& bank, float frequency, std::vector<std::size_t>* reaching = nullptr) {
  const auto edges = bank.mel_frequencies();
  std::size_t best = 0;
  float best_weight = -1.0f;
  for (std::size_t i = 0; i < bank.num_mels(); ++i) {
    const float lo = edges[i], mid = edges[i + 1], hi = edges[i + 2];
    const float w = std::max(0.0f, std::min((frequency - lo) / (mid - lo), (hi - frequency) / (hi - mid)));
    if (w > 0.0f && reaching) reaching->push_back(i);
    if (w > best_weight) best = i, best_weight = w;
  }
  return best;
}

TEST(SpectralAnalyzer, ASineLightsTheBandThatHoldsItsFrequencyAndNotTwiceIt) {
  // The spectrum is of the signed signal: a sine has no energy at twice its
  // frequency (the rectified signal would put its strongest line there).
  // Bands reaching 2f stay below 1/1000 of the peak band's power (-30 dB);
  // the window's leakage alone is far below that.
  constexpr float kHarmonicFraction = 1e-3f;
  for (std::uint32_t rate : {44100u, 48000u}) {
    for (float frequency : {440.0f, 1000.0f, 3000.0f}) {
      SpectralAnalyzerOptions options;
      options.sample_rate = rate;
      SpectralAnalyzer analyzer(options);
      analyze(analyzer, sine_window(frequency, rate), 2);
      const auto powers = analyzer.band_powers();
      const auto loudest = static_cast<std::size_t>(std::max_element(powers.begin(), powers.end()) - powers.begin());
      std::vector<std::size_t> at_double;
      EXPECT_EQ(loudest, band_holding(analyzer.filter_bank(), frequency)) << frequency << " Hz at " << rate;
      band_holding(analyzer.filter_bank(), 2.0f * frequency, &at_double);
      ASSERT_FALSE(at_double.empty());
      for (std::size_t i : at_double) {
        EXPECT_LT(powers[i], kHarmonicFraction * powers[loudest])
            << "band " << i << " for " << frequency << " Hz at " << rate;
      }
    }
  }
}

TEST(SpectralAnalyzer, ChannelsInOppositePhaseCancel) {
  // The mono sum of a left-right antiphase pair is silence; the volume still
  // shows the level.
  SpectralAnalyzer analyzer;
  auto x = sine_window(1000.0f, 44100);
  float level = 0.0f;
  for (std::size_t f = 0; f < 2048; ++f) {
    x[2 * f + 1] = -x[2 * f];
    level = std::max(level, std::abs(x[2 * f]));
  }
  const auto r = analyze(analyzer, x, 2);
  EXPECT_EQ(r.volume, level);
  EXPECT_GT(level, 0.49f);
  for (float p : analyzer.band_powers()) EXPECT_EQ(p, 0.0f);
}

// The analyzer skips the bins outside each band and computes magnitudes
// inline; neither may change a bit compared with the plain sequence of steps
// built from the public pieces.
TEST(SpectralAnalyzer, EqualsThePlainSequenceOfItsStepsExactly) {
  SpectralAnalyzer analyzer;
  const FilterBank& bank = analyzer.filter_bank();
  ExpSmoothingFilter peak_filter(std::vector<float>(24, 0.1f), 0.01f, 0.99f);
  ExpSmoothingFilter band_filter(std::vector<float>(24, 0.1f), 0.5f, 0.99f);
  ExpSmoothingFilter gain_filter(std::vector<float>(24, 0.1f), 0.01f, 0.99f);
  for (unsigned call = 0; call < 8; ++call) {
    const auto x = test_window(call);
    std::vector<float> frame(2048);
    for (std::size_t f = 0; f < 2048; ++f) {
      frame[f] = (x[2 * f] + x[2 * f + 1]) * 0.5f * analyzer.window().coefficients[f];
    }
    const auto spectrum = std::get<0>(real_spectrum(frame));
    std::vector<float> power(24);
    for (std::size_t i = 0; i < 24; ++i) {
      float energy = 0.0f;
      for (std::size_t k = 0; k < spectrum.size(); ++k) {
        energy += std::hypot(spectrum[k].real(), spectrum[k].imag()) * bank.row(i)[k];
      }
      power[i] = energy * energy;
    }
    const auto smoothed = GaussianFilter1d().apply(power, 1.0f);
    const float peak = *std::max_element(smoothed.begin(), smoothed.end());
    const auto a = peak_filter.update_scalar(peak);
    std::vector<float> v(24);
    for (std::size_t i = 0; i < 24; ++i) v[i] = power[i] / a[i];
    const auto b = band_filter.update(v);
    for (std::size_t i = 0; i < 24; ++i) v[i] = b[i] * b[i];
    const auto d = gain_filter.update(v);
    for (std::size_t i = 0; i < 24; ++i) v[i] = v[i] / d[i];

    EXPECT_EQ(bands(analyze(analyzer, x, 2)), v) << "call " << call;
    EXPECT_EQ(std::vector<float>(analyzer.band_powers().begin(), analyzer.band_powers().end()), power);
  }
}

TEST(SpectralAnalyzer, SamplesThatAreNotNumbersCountAsZero) {
  SpectralAnalyzer with_nan, with_zero;
  auto x = test_window(3);
  auto zeroed = x;
  for (std::size_t f = 0; f < 2048; f += 3) {
    x[2 * f] = std::numeric_limits<float>::quiet_NaN();
    zeroed[2 * f] = 0.0f;
  }
  const auto a = analyze(with_nan, x, 2);
  const auto b = analyze(with_zero, zeroed, 2);
  EXPECT_EQ(bands(a), bands(b));
  EXPECT_EQ(a.volume, b.volume);
}

TEST(SpectralAnalyzer, InfiniteSampleIsCarriedThrough) {
  SpectralAnalyzer analyzer;
  auto x = test_window(4);
  x[100] = std::numeric_limits<float>::infinity();
  const auto r = analyze(analyzer, x, 2);
  EXPECT_EQ(r.volume, std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.bands.size(), 24u);
}

TEST(SpectralAnalyzer, OptionsAndDescriptor) {
  SpectralAnalyzerOptions options;
  options.num_bands = 0;
  EXPECT_THROW(SpectralAnalyzer{options}, std::invalid_argument);
  options.num_bands = 24;
  options.sample_rate = 0;
  EXPECT_THROW(SpectralAnalyzer{options}, std::invalid_argument);

  options.num_bands = 7;
  options.sample_rate = 48000;
  SpectralAnalyzer analyzer(options);
  EXPECT_EQ(analyzer.window_size(), 2048u);
  EXPECT_EQ(analyzer.filter_bank().fft_frequencies().back(), 24000.0f);
  const auto r = analyze(analyzer, test_window(5), 2);
  EXPECT_EQ(r.bands.size(), 7u);
  EXPECT_EQ(analyzer.name(), "SpectralAnalyzer");
}

TEST(SpectralAnalyzerDeathTest, WrongFrameCountIsACallerError) {
  SpectralAnalyzer analyzer;
  const std::vector<float> x(2047 * 2, 0.0f);
  EXPECT_DEATH(analyzer.analyze_samples(SampleWindow(x, 2)),
               "assertion failed: samples.len\\(\\) == self.window_size\\(\\)");
}

}  // namespace
}  // namespace vantro::analysis
