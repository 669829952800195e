/*
 * Gives each sample format a short text name and renders an audio error for debugging as its
 * kind's name followed by its escaped, quoted text.
 */
#include "audio/types.hpp"

#include "core/descriptors.hpp"

namespace vantro::audio {

const char* to_text(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::F32: return "f32";
  }
  return "?";
}

std::string AudioError::debug_text() const {
  // Any kind other than Unknown or DeviceNotFound prints as DeviceNotAvailable.
  const char* name = kind == Kind::Unknown          ? "Unknown"
                     : kind == Kind::DeviceNotFound ? "DeviceNotFound"
                                                    : "DeviceNotAvailable";
  return std::string(name) + "(" + escape_quoted(text) + ")";
}

}  // namespace vantro::audio
