#pragma once
// Console lines and failure texts of the light outputs, as users, clients and
// tests see them: operators search logs for them, the light state a client
// reads carries them, and the end-to-end tests wait for them. They must not
// change; add new texts here rather than changing old ones. Pure; callable
// from any thread.
#include <string>
#include <string_view>

#include "core/quoted.hpp"

namespace vantro::hardware::messages {

// ---- serial LED controller: connecting and configuring ----
inline std::string opening_serial_port(std::string_view path) {
  return "opening serial port: " + escape_quoted(path);
}
inline constexpr std::string_view waiting_for_device = "waiting for device ...";
inline constexpr std::string_view connected_to_device = "connected to device";
inline constexpr std::string_view drained_input_buffer = "drained input buffer";
inline constexpr std::string_view device_configured = "device is configured...";
// `limit` as "20 s" or "300 ms".
inline std::string device_not_silent(std::string_view limit) {
  return "device did not fall silent within " + std::string(limit) + " after connecting";
}
// The device answered `received` where `expected` was due (instruction names).
inline std::string unexpected_instruction(std::string_view expected, std::string_view received) {
  return "need " + std::string(expected) + ", but received: " + std::string(received);
}

// ---- controller failures as shown (display forms) ----
inline constexpr std::string_view invalid_instruction = "invalid instruction: ";
inline constexpr std::string_view io_error = "IO error: ";
inline constexpr std::string_view serial_port_unavailable = "serial port is not available: ";
inline constexpr std::string_view serial_port_config_failed = "serial port configuration failed: ";
inline constexpr std::string_view connection_timeout = "serial connection attempt timeout";
inline constexpr std::string_view out_of_sync = "out of sync: ";
inline constexpr std::string_view no_ack = "did not receive acknowledgement";
inline constexpr std::string_view setup_failed = "setup failed";

// ---- serial light thread; `failure` is a controller failure's display form ----
inline std::string open_failed(std::string_view failure) { return "error: " + std::string(failure); }
inline constexpr std::string_view connect_failed = "connect failed: ";
inline constexpr std::string_view configure_failed = "configure failed: ";
// The subject of repeated colour failures, and their first line.
inline constexpr std::string_view update_failed = "failed to update color";
inline std::string update_failed_line(std::string_view failure) {
  return std::string(update_failed) + ": " + std::string(failure);
}

// ---- network light outputs; `destination` is "protocol://host:port" ----
inline std::string socket_failed(std::string_view destination, std::string_view error) {
  return "could not open a socket for " + std::string(destination) + ": " + std::string(error);
}
// Without `error`: the subject of repeated failures.
inline std::string resolve_failed(std::string_view destination) {
  return "could not resolve " + std::string(destination);
}
inline std::string resolve_failed(std::string_view destination, std::string_view error) {
  return resolve_failed(destination) + ": " + std::string(error);
}
inline std::string send_failed(std::string_view destination) {
  return "failed to send frames to " + std::string(destination);
}
inline std::string send_failed(std::string_view destination, std::string_view error) {
  return send_failed(destination) + ": " + std::string(error);
}

}  // namespace vantro::hardware::messages
