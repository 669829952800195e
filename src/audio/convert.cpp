/*
 * Converts between the device sample formats and normalised floats. chunk_from turns an
 * interleaved capture buffer of any of the three formats into a SampleChunk through to_float.
 * to_s16 and to_u16 go back through scaled(), which maps NaN to zero, clamps and rounds.
 * fill_from_source pulls one sample per playback slot and pads any shortfall with silence.
 */
#include "audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/messages.hpp"

namespace vantro::audio {
namespace {

template <class T>
Result<SampleChunk> chunk_from(std::span<const T> samples, std::uint16_t channels) {
  // The channel count is checked before the modulo, which would otherwise divide by zero. For
  // example, 7 samples with 2 channels fail, while 8 give a chunk of 4 frames.
  if (channels == 0 || samples.size() % channels != 0) {
    return Error{ErrorKind::InvalidArgument, messages::partial_frames(samples.size(), channels)};
  }
  SampleChunk chunk;
  chunk.channels = channels;
  chunk.frames = samples.size() / channels;
  chunk.samples.resize(samples.size());
  std::transform(samples.begin(), samples.end(), chunk.samples.begin(),
                 [](T s) { return to_float(s); });
  return chunk;
}

long scaled(float x) {
  // Round to nearest so that to_float followed by this is exact; NaN plays as
  // silence rather than as an undefined integer.
  if (std::isnan(x)) return 0;
  float clamped = std::clamp(x, -1.0f, 1.0f);
  // For example, 0.5 gives 16384 and -1.0 gives -32768, but +1.0 gives 32768, which both callers
  // cap at 32767.
  return std::lrint(clamped * 32768.0f);
}

}  // namespace

Result<SampleChunk> make_chunk(std::span<const std::int16_t> samples, std::uint16_t channels) {
  return chunk_from(samples, channels);
}
Result<SampleChunk> make_chunk(std::span<const std::uint16_t> samples, std::uint16_t channels) {
  return chunk_from(samples, channels);
}
Result<SampleChunk> make_chunk(std::span<const float> samples, std::uint16_t channels) {
  return chunk_from(samples, channels);
}

bool fill_from_source(std::span<float> out, SampleSource& source) {
  bool complete = true;
  for (float& slot : out) {
    if (auto s = source()) {
      slot = *s;
    } else {
      slot = 0.0f;
      complete = false;
    }
  }
  return complete;
}

void to_s16(std::span<const float> in, std::int16_t* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The cap brings 32768, produced by an input of 1.0, back into int16 range.
    out[i] = static_cast<std::int16_t>(std::min(scaled(in[i]), 32767L));
  }
}

void to_u16(std::span<const float> in, std::uint16_t* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Adding 32768 maps -32768..32767 onto 0..65535, so -1.0 becomes 0 and 0.0 becomes 32768,
    // matching to_float for uint16.
    out[i] = static_cast<std::uint16_t>(std::min(scaled(in[i]), 32767L) + 32768L);
  }
}

}  // namespace vantro::audio
