#include "analysis/spectral.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "analysis/check.hpp"
#include "analysis/frames.hpp"

namespace vantro::analysis {
namespace {

constexpr float kInitialLevel = 0.1f;
constexpr float kMinFrequency = 200.0f;
constexpr float kMaxFrequency = 12000.0f;
constexpr float kGaussianSigma = 1.0f;

const SpectralAnalyzerOptions& checked(const SpectralAnalyzerOptions& options) {
  if (options.num_bands == 0 || options.num_bands > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("num_bands must be between 1 and 4294967295, got " +
                                std::to_string(options.num_bands));
  }
  if (options.sample_rate == 0) {
    throw std::invalid_argument("sample_rate must be positive, got 0");
  }
  return options;
}

FilterBankOptions bank_options(const SpectralAnalyzerOptions& options) {
  return FilterBankOptions{
      .num_mels = options.num_bands,
      .num_fft = SpectralAnalyzer::kWindowSize,
      .min_frequency = kMinFrequency,
      .max_frequency = kMaxFrequency,
      .sample_rate = options.sample_rate,
      .htk = true,
      .norm = std::nullopt,
  };
}

// out[f] = mean of frame f times window[f]; returns the largest peak
// (absolute sample) of any frame. Peaks are never negative nor not a number,
// so their bit patterns order like their values and the maximum is taken on
// integers, which vectorises.
template <std::size_t kChannels>
VANTRO_VECTOR_CLONES float windowed_means(const float* __restrict x, std::size_t frames, std::size_t channels,
                     const float* __restrict window, float* __restrict out) {
  const std::size_t stride = kChannels == 0 ? channels : kChannels;
  std::int32_t largest = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float peak = detail::frame_peak<kChannels>(x + f * stride, stride);
    const auto bits = std::bit_cast<std::int32_t>(peak);
    largest = bits > largest ? bits : largest;
    out[f] = detail::frame_mean<kChannels>(x + f * stride, stride) * window[f];
  }
  return std::bit_cast<float>(largest);
}

float windowed_frame_signal(const SampleWindow& samples, const float* window, float* out) {
  const float* x = samples.samples().data();
  switch (samples.channels()) {
    case 1:
      return windowed_means<1>(x, samples.frames(), 1, window, out);
    case 2:
      return windowed_means<2>(x, samples.frames(), 2, window, out);
    default:
      return windowed_means<0>(x, samples.frames(), samples.channels(), window, out);
  }
}

// |z| for each bin, without overflow: the squares of 32-bit values cannot
// overflow in 64 bits, and for finite parts this is how the C library's
// hypotf computes its correctly rounded result. Returns false when a
// magnitude is not finite; the caller then takes hypotf itself.
VANTRO_VECTOR_CLONES bool magnitudes(const std::complex<float>* bins, std::size_t count, float* __restrict out) {
  const float* __restrict parts = reinterpret_cast<const float*>(bins);
  for (std::size_t k = 0; k < count; ++k) {
    const double re = parts[2 * k];
    const double im = parts[2 * k + 1];
    out[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
  std::uint32_t not_finite = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto bits = std::bit_cast<std::uint32_t>(out[k]);
    not_finite |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return not_finite == 0;
}

}  // namespace

SpectralAnalyzer::SpectralAnalyzer(SpectralAnalyzerOptions options)
    : options_(checked(options)),
      peak_filter_(std::vector<float>(options.num_bands, kInitialLevel), 0.01f, 0.99f),
      band_filter_(std::vector<float>(options.num_bands, kInitialLevel), 0.5f, 0.99f),
      gain_filter_(std::vector<float>(options.num_bands, kInitialLevel), 0.01f, 0.99f),
      window_(hamming_window(kWindowSize)),
      filter_bank_(bank_options(options)),
      gaussian_(kGaussianSigma),
      fft_(kWindowSize),
      band_first_(options.num_bands),
      band_last_(options.num_bands),
      magnitudes_(fft_.num_bins()),
      powers_(options.num_bands),
      smoothed_(options.num_bands),
      scratch_(options.num_bands) {
  for (std::size_t i = 0; i < options.num_bands; ++i) {
    const auto row = filter_bank_.row(i);
    std::size_t first = 0;
    while (first < row.size() && row[first] == 0.0f) ++first;
    std::size_t last = row.size();
    while (last > first && row[last - 1] == 0.0f) --last;
    band_first_[i] = first;
    band_last_[i] = last;
  }
}

void SpectralAnalyzer::band_energies(bool all_finite) {
  // E[i] = sum over all bins of magnitude * weight, from 0.0 in bin order.
  // With finite magnitudes the bins outside a band add exactly +0.0, so only
  // the band's own bins are visited; otherwise (0 * inf is not a number)
  // every bin is.
  for (std::size_t i = 0; i < powers_.size(); ++i) {
    const auto row = filter_bank_.row(i);
    const std::size_t first = all_finite ? band_first_[i] : 0;
    const std::size_t last = all_finite ? band_last_[i] : row.size();
    float energy = 0.0f;
    for (std::size_t k = first; k < last; ++k) {
      energy += magnitudes_[k] * row[k];
    }
    powers_[i] = energy * energy;
  }
}

AnalysisOutcome SpectralAnalyzer::analyze_samples(const SampleWindow& samples) {
  detail::check(samples.frames() == kWindowSize,
                "assertion failed: samples.len() == self.window_size()");

  const float volume =
      windowed_frame_signal(samples, window_.coefficients.data(), fft_.input().data());
  const auto bins = fft_.execute();
  const bool all_finite = magnitudes(bins.data(), bins.size(), magnitudes_.data());
  if (!all_finite) {
    for (std::size_t k = 0; k < bins.size(); ++k) {
      magnitudes_[k] = std::hypot(bins[k].real(), bins[k].imag());
    }
  }
  band_energies(all_finite);

  gaussian_.apply(powers_, smoothed_);
  float peak = -std::numeric_limits<float>::infinity();
  for (float g : smoothed_) {
    peak = g > peak ? g : peak;
  }
  const auto peak_level = peak_filter_.update_scalar(peak);
  for (std::size_t i = 0; i < powers_.size(); ++i) {
    scratch_[i] = powers_[i] / peak_level[i];
  }
  const auto band_level = band_filter_.update(scratch_);
  for (std::size_t i = 0; i < powers_.size(); ++i) {
    scratch_[i] = band_level[i] * band_level[i];
  }
  const auto gain_level = gain_filter_.update(scratch_);

  SpectralFrame frame{volume, std::vector<float>(powers_.size())};
  for (std::size_t i = 0; i < powers_.size(); ++i) {
    frame.bands[i] = scratch_[i] / gain_level[i];
  }
  return frame;
}

}  // namespace vantro::analysis
