/*
 * Turns a spectral analysis result into one RGB colour. The bands are split into thirds (red,
 * green, blue); each third's mean is multiplied by a brightness taken from the volume, and the
 * result is clamped to a byte. Results of any other kind give nullopt.
 */
#include "hardware/color_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace vantro::hardware {

float brightness(float volume) {
  // Quadratic in the volume: 0.8 gives x = 1 and 255, and 0.405 gives x = 0.5 and 63.75.
  const float x = (volume - 0.01f) / 0.79f;
  return x * x * 255.0f;
}

std::uint8_t component_byte(float x) {
  // Values between -1 and 0 truncate to zero and are kept at 0 by max; values from 255 up to 256
  // truncate to 255.
  if (std::isnan(x) || x <= -1.0f) return 0;
  if (x >= 256.0f) return 255;
  return static_cast<std::uint8_t>(std::max(0.0f, std::trunc(x)));
}

Color spectral_color(std::span<const float> bands, float volume) {
  const std::size_t n = bands.size();
  // Example: 10 bands give m = 4 and thirds [0,4), [4,8) and [8,10); 2 bands give m = 1, which
  // leaves blue at 0; 0 bands give black.
  const auto m = static_cast<std::size_t>(std::ceil(static_cast<float>(n) / 3.0f));
  const float k = brightness(volume);
  float c[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t third = 0; third < 3; ++third) {
    const std::size_t begin = std::min(n, third * m);
    const std::size_t end = std::min(n, begin + m);
    if (begin == end) continue;
    float sum = 0.0f;
    for (std::size_t i = begin; i < end; ++i) sum += bands[i];
    c[third] = (sum / static_cast<float>(end - begin)) * k;
  }
  return {component_byte(c[0]), component_byte(c[1]), component_byte(c[2])};
}

std::optional<Color> color_for_result(const proto::audio::analysis::AudioAnalysisResult& result) {
  if (result.result_case() != proto::audio::analysis::AudioAnalysisResult::kSpectral) return std::nullopt;
  const auto& s = result.spectral();
  return spectral_color({s.bands().data(), static_cast<std::size_t>(s.bands_size())}, s.volume());
}

}  // namespace vantro::hardware
