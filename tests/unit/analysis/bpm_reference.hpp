#pragma once
// The tempo detector's quantised signal by the filter's definition (the
// direct convolution sum over the per-frame envelope): the reference the
// detector's fast paths are checked against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/bpm.hpp"
#include "analysis/fir.hpp"

namespace vantro::analysis {

inline std::vector<std::int16_t> direct_quantised(const BpmDetectionAnalyzer& analyzer,
                                                  const SampleWindow& window) {
  std::vector<double> envelope(window.frames());
  for (std::size_t f = 0; f < window.frames(); ++f) {
    float peak = 0.0f;
    for (float v : window.frame(f)) peak = std::max(peak, std::abs(v));
    envelope[f] = peak;
  }
  const auto filtered = convolve(analyzer.kernel(), envelope);
  std::vector<std::int16_t> quantised(filtered.size());
  for (std::size_t i = 0; i < filtered.size(); ++i) quantised[i] = quantise(filtered[i]);
  return quantised;
}

}  // namespace vantro::analysis
