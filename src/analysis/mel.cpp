/*
 * Converts between Hz and mels in HTK or Slaney form and builds a triangular filter bank from
 * them. FilterBank spaces num_mels + 2 edges evenly in mels, converts them back to Hz, then
 * weights each bin by the smaller of the band's rising and falling ramps, clamped at zero and
 * optionally scaled by 2 over the band's width.
 */
#include "analysis/mel.hpp"

#include <cmath>

namespace vantro::analysis {
namespace {

// 200/3, 1000/(200/3) and ln(6.4)/27 rounded to 32 bits.
constexpr float kSlaneyHzPerMel = 66.666664f;
constexpr float kSlaneyLogMel = 15.000001f;
constexpr float kSlaneyLogStep = 0.068751775f;

// The smaller of two values, or the one that is a number.
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

}  // namespace

float hz_to_mel(float frequency, bool htk) {
  if (htk) {
    return 2595.0f * std::log10(1.0f + frequency / 700.0f);
  }
  // At exactly 1000 Hz both forms give about 15 mels, so the two pieces meet.
  if (frequency >= 1000.0f) {
    return kSlaneyLogMel + std::log(frequency / 1000.0f) / kSlaneyLogStep;
  }
  return frequency / kSlaneyHzPerMel;
}

float mel_to_hz(float mel, bool htk) {
  if (htk) {
    return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  if (mel >= kSlaneyLogMel) {
    return 1000.0f * std::exp(kSlaneyLogStep * (mel - kSlaneyLogMel));
  }
  return kSlaneyHzPerMel * mel;
}

std::vector<float> linspace(float a, float b, std::size_t n) {
  std::vector<float> values(n);
  // n 0 leaves the vector empty; n 1 is handled apart so that steps is never 0.
  if (n == 1) {
    values[0] = a;
  } else if (n > 1) {
    const float span = b - a;
    const float steps = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = a + static_cast<float>(i) * span / steps;
    }
  }
  return values;
}

FilterBank::FilterBank(const std::optional<FilterBankOptions>& options) {
  const FilterBankOptions opts = options.value_or(FilterBankOptions{});
  num_mels_ = opts.num_mels;
  num_bins_ = opts.num_fft / 2 + 1;
  // With the defaults, 513 bins from 0 to 22050 Hz, about 43.07 Hz apart.
  fft_frequencies_ =
      linspace(0.0f, static_cast<float>(opts.sample_rate) * 0.5f, num_bins_);

  const float min_mel = hz_to_mel(opts.min_frequency, opts.htk);
  const float max_mel = hz_to_mel(opts.max_frequency, opts.htk);
  // Two more edges than bands: band i uses edges i, i + 1 and i + 2.
  mel_frequencies_ = linspace(min_mel, max_mel, num_mels_ + 2);
  for (float& f : mel_frequencies_) {
    f = mel_to_hz(f, opts.htk);
  }

  const auto& f = mel_frequencies_;
  weights_.assign(num_mels_ * num_bins_, 0.0f);
  for (std::size_t i = 0; i < num_mels_; ++i) {
    const float rise = f[i + 1] - f[i];
    const float fall = f[i + 2] - f[i + 1];
    float* row = weights_.data() + i * num_bins_;
    for (std::size_t k = 0; k < num_bins_; ++k) {
      // Example: edges 100, 200, 300 Hz and a bin at 150 Hz give lower 0.5 and upper 1.5, so
      // weight 0.5.
      const float lower = -(f[i] - fft_frequencies_[k]) / rise;
      const float upper = (f[i + 2] - fft_frequencies_[k]) / fall;
      // When two edges coincide, a ramp can be 0 / 0; the other ramp is then taken.
      const float w = min_ignoring_nan(lower, upper);
      row[k] = w > 0.0f ? w : 0.0f;
    }
    if (opts.norm == MelNorm::area) {
      // Example: edges 100 and 300 Hz give scale 2 / 200 = 0.01.
      const float scale = 2.0f / (f[i + 2] - f[i]);
      for (std::size_t k = 0; k < num_bins_; ++k) {
        row[k] *= scale;
      }
    }
  }
}

}  // namespace vantro::analysis
