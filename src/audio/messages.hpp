#pragma once
// Console lines and failure texts of the sound devices, as users, clients and
// tests see them: operators search logs for them, clients show them, and the
// end-to-end tests wait for them. They must not change; add new texts here
// rather than changing old ones. Pure; callable from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantro::audio::messages {

// Lookup failures; the quoted device name follows.
inline constexpr std::string_view input_device_not_found = "unable to find selected input device: ";
inline constexpr std::string_view output_device_not_found = "unable to find selected output device: ";

// A fault the stream recovered from (or tries to), as a console line.
inline std::string capture_fault(std::string_view error) {
  return "an error occurred on stream: " + std::string(error);
}
inline std::string playback_fault(std::string_view error) {
  return "an error occurred on output stream: " + std::string(error);
}

// Playback found no captured samples waiting: the first line of an episode
// and the subject of its summary lines.
inline constexpr std::string_view input_fell_behind = "input stream fell behind";
inline constexpr std::string_view input_fell_behind_line = "input stream fell behind: try increasing latency";

// Faults of a running stream.
inline constexpr std::string_view capture_overrun = "buffer overrun: captured samples were lost";
inline constexpr std::string_view playback_underrun = "buffer underrun: the device ran out of samples";
inline constexpr std::string_view device_suspended = "the device was suspended";
inline constexpr std::string_view device_disconnected = "the device was disconnected";
inline constexpr std::string_view device_keeps_failing = "the device keeps reporting errors";
inline constexpr std::string_view device_unresponsive = "the device stopped responding";
inline constexpr std::string_view cannot_resume = "; the device cannot resume: ";

// Opening and configuring a device; `device` is its name without quotes,
// `error` the sound library's description.
inline std::string cannot_open(std::string_view direction, std::string_view device, std::string_view error) {
  return "cannot open " + std::string(direction) + " device \"" + std::string(device) + "\": " + std::string(error);
}
inline std::string unreadable_configurations(std::string_view device, std::string_view error) {
  return "cannot read the configurations of device \"" + std::string(device) + "\": " + std::string(error);
}
// The device lacks `what` ("interleaved access", "sample rate", "channel count").
inline std::string device_offers_no(std::string_view device, std::string_view what, std::string_view error) {
  return "device \"" + std::string(device) + "\" offers no " + std::string(what) + ": " + std::string(error);
}
inline std::string no_known_format(std::string_view device) {
  return "device \"" + std::string(device) + "\" offers none of the sample formats f32, i16, u16";
}
inline std::string cannot_list_devices(std::string_view error) {
  return "cannot list the sound devices: " + std::string(error);
}
inline std::string partial_frames(std::size_t samples, std::size_t channels) {
  return "incompatible shape: " + std::to_string(samples) + " samples do not make whole frames of " +
         std::to_string(channels) + " channels";
}

}  // namespace vantro::audio::messages
