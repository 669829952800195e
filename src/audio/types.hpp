#pragma once
// Records shared by the sound-device layer and the audio graph: device
// configurations, stream formats, sample chunks and the error value that
// travels with captured audio.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace vantro::audio {

// What went wrong in the sound-device layer (and the audio graph above it).
enum class ErrorKind {
  DeviceNotFound,      // no device of the asked name, or no default device
  DeviceNotAvailable,  // the device exists but cannot be opened or queried
  Unsupported,         // the device cannot run with the wanted format
  DeviceFailed,        // the device failed while being set up or running
  InvalidArgument,     // a caller's value is out of range or mis-shaped
  System,              // the machine refused a resource (a thread, an event)
};

using Error = core::Error<ErrorKind>;
template <class T>
using Result = core::Result<T, Error>;
using Status = core::Status<Error>;

// Which sound devices a capture source or playback sink uses. An absent name
// means the machine's default device for that direction; a present one must
// equal an ALSA PCM name exactly (byte for byte).
struct AudioInputConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
};

struct AudioOutputConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  // Playback latency in milliseconds; the output node sizes its sample
  // buffer from it.
  float latency = 5.0f;
};

// Format of a stream: frames per second (Hz) and interleaved channels.
struct AudioStreamInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const AudioStreamInfo&) const = default;
};

enum class SampleFormat { S16, U16, F32 };
const char* to_text(SampleFormat format);

// A device's default stream configuration: the format this layer opens the
// device with when nobody asks for another one.
struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  AudioStreamInfo info() const { return {sample_rate, channels}; }
};

// One captured buffer: frames x channels 32-bit floats in [-1, 1), row-major
// (row i is frame i, interleaved as captured).
struct SampleChunk {
  std::vector<float> samples;
  std::size_t frames = 0;
  std::uint16_t channels = 0;
  float at(std::size_t frame, std::uint16_t channel) const {
    return samples[frame * channels + channel];
  }
};

// Error carried in place of samples through the input node's channel.
struct AudioError {
  enum class Kind { Unknown, DeviceNotFound, DeviceNotAvailable };
  Kind kind = Kind::Unknown;
  std::string text;
  // Variant name and the text in double quotes, e.g. Unknown("no data").
  std::string debug_text() const;
};

// Called on a stream's own thread for every captured buffer, with the chunk
// (or the reason the buffer could not be shaped into one), the sample rate
// and the channel count. Must not block for long: the device keeps recording.
using ChunkCallback =
    std::function<void(Result<SampleChunk> chunk, std::uint32_t sample_rate, std::uint16_t channels)>;

// Called on a playback stream's own thread once per sample slot; nothing
// means no sample is ready (the slot plays silence).
using SampleSource = std::function<std::optional<float>()>;

// Called on a stream's own thread when the device reports a fault.
using ErrorCallback = std::function<void(const std::string& description)>;

}  // namespace vantro::audio
