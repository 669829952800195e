#pragma once
// Sample conversions on the audio path: captured device samples to float
// chunks, and float samples to the device's playback format. Pure functions,
// callable from any thread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/types.hpp"

namespace vantro::audio {

// Integer samples are scaled to [-1, 1): every consumer (analysis, light
// colours) assumes that range.
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }
inline float to_float(float s) { return s; }

// One captured buffer of n interleaved samples as a chunk of n / channels
// frames. A buffer that does not hold whole frames (or a channel count of 0)
// gives an error describing the shape instead.
Result<SampleChunk> make_chunk(std::span<const std::int16_t> samples, std::uint16_t channels);
Result<SampleChunk> make_chunk(std::span<const std::uint16_t> samples, std::uint16_t channels);
Result<SampleChunk> make_chunk(std::span<const float> samples, std::uint16_t channels);

// Fills every slot of `out` from the source, in order; a slot the source
// cannot serve gets 0.0 (silence). Returns false when any slot was missing.
// Allocates nothing.
bool fill_from_source(std::span<float> out, SampleSource& source);

// Floats in [-1, 1] to the device's integer formats, clamped; the inverse of
// to_float for values the integer format can hold.
void to_s16(std::span<const float> in, std::int16_t* out);
void to_u16(std::span<const float> in, std::uint16_t* out);

}  // namespace vantro::audio
