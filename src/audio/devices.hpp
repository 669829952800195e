#pragma once
// The machine's sound devices as alsa-lib names them: listing, lookup by
// exact PCM name or the default device, and each device's default stream
// configuration. Every function here may block briefly on the sound system
// (opening a device, listing names); call them off latency-sensitive threads.
// Any thread.
#include <optional>
#include <string>
#include <vector>

#include "audio/types.hpp"

namespace vantro::audio {

enum class Direction { Capture, Playback };
const char* to_text(Direction direction);  // "capture" / "playback"

// A PCM device: its ALSA name (what lookups compare against and what the
// descriptors carry), its description, and which directions it offers.
struct DeviceInfo {
  std::string name;
  std::string description;
  bool capture = false;
  bool playback = false;
};

// The name the machine's default device goes by.
inline constexpr const char* default_device_name = "default";

// Every PCM device the ALSA configuration lists, in its order.
Result<std::vector<DeviceInfo>> list_devices();

// With a name: the first listed device of that exact name that offers the
// direction. Without one: the default device, if it can be opened in that
// direction. An absent result means no such device; an error means the
// devices could not be listed.
Result<std::optional<DeviceInfo>> find_device(const std::optional<std::string>& name,
                                             Direction direction);

// The stream configuration a device is opened with by default (ALSA has no
// such notion of its own): 44100 Hz if offered (the rate the analyzers are
// built for), else 48000 Hz, else the rate nearest 44100 Hz; 2 channels if
// offered, else the nearest count; 32-bit float if offered, else signed
// 16-bit, else unsigned 16-bit.
Result<StreamConfig> default_stream_config(const std::string& pcm_name, Direction direction);

}  // namespace vantro::audio
