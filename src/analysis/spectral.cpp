#include "analysis/spectral.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "analysis/check.hpp"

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

// Largest absolute value of each frame, from 0.0 (values that are not
// numbers never win), times the window coefficient; returns the largest
// frame value.
float windowed_frame_signal(const SampleWindow& samples, std::span<const float> window,
                            float* out) {
  const std::size_t frames = samples.frames();
  const std::size_t channels = samples.channels();
  const float* x = samples.samples().data();
  float volume = 0.0f;
  auto frame_peak = [&](std::size_t f) {
    float peak = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      const float a = std::fabs(x[f * channels + c]);
      peak = a > peak ? a : peak;
    }
    return peak;
  };
  for (std::size_t f = 0; f < frames; ++f) {
    float peak;
    if (channels == 2) {  // the usual case, spelt out so it stays cheap
      const float a = std::fabs(x[2 * f]);
      const float b = std::fabs(x[2 * f + 1]);
      peak = a > 0.0f ? a : 0.0f;
      peak = b > peak ? b : peak;
    } else {
      peak = frame_peak(f);
    }
    volume = peak > volume ? peak : volume;
    out[f] = peak * window[f];
  }
  return volume;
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

proto::grpc::AudioAnalyzerDescriptor SpectralAnalyzer::descriptor() const {
  proto::grpc::AudioAnalyzerDescriptor d;
  d.set_name("SpectralAnalyzer");
  return d;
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

  const float volume = windowed_frame_signal(samples, window_.coefficients, fft_.input().data());
  const auto bins = fft_.execute();

  // |bin| without overflow: the squares of 32-bit values cannot overflow in
  // 64 bits, and this is how the C library's hypotf computes finite values.
  bool all_finite = true;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const double re = bins[k].real();
    const double im = bins[k].imag();
    magnitudes_[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
  for (std::size_t k = 0; k < bins.size(); ++k) {
    if (!std::isfinite(magnitudes_[k])) {
      all_finite = false;
      break;
    }
  }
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

  proto::audio::analysis::AudioAnalysisResult result;
  result.set_seq(0);
  result.set_window_size(static_cast<std::uint32_t>(kWindowSize));
  auto* spectral = result.mutable_spectral();
  spectral->set_num_bands(static_cast<std::uint32_t>(options_.num_bands));
  spectral->set_volume(volume);
  auto* bands = spectral->mutable_bands();
  bands->Reserve(static_cast<int>(powers_.size()));
  for (std::size_t i = 0; i < powers_.size(); ++i) {
    bands->AddAlreadyReserved(scratch_[i] / gain_level[i]);
  }
  return result;
}

}  // namespace vantro::analysis
