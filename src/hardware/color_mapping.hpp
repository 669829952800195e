#pragma once
// How a spectral analysis result becomes one colour of the strips: the mel
// bands are split into thirds (low, middle, high), each third's mean value
// gives one component, and the volume sets the brightness. Pure functions,
// callable from any thread.
#include <optional>
#include <span>

#include "audio_analysis.pb.h"
#include "hardware/led_protocol.hpp"

namespace vantro::hardware {

// Brightness for a volume (peak sample magnitude): 0.01 .. 0.8 mapped
// linearly onto 0 .. 1, squared, scaled to 255.
float brightness(float volume);

// A colour component as a byte: truncated toward zero; values of 256 and
// more (loud music) are full brightness, 255; negative values and NaN are 0.
std::uint8_t component_byte(float x);

// c0 from the lowest third of the bands, c2 from the highest. When the band
// count is not a multiple of three the last third holds the bands present
// (with none, its component is 0).
Color spectral_color(std::span<const float> bands, float volume);

// The colour for one analysis result: nullopt for tempo results and results
// without a value, which leave the strips as they are.
std::optional<Color> color_for_result(const proto::audio::analysis::AudioAnalysisResult& result);

}  // namespace vantro::hardware
