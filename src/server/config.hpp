#pragma once
// Server configuration, filled once by the Python Server (fixed defaults or
// Server.with_options) and copied into the server, every session and every
// viewer record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hardware/serial_allow_list.hpp"

namespace vantro {

struct Config {
  std::string host = "0.0.0.0";
  std::uint16_t port = 9000;                 // gRPC and gRPC-Web
  std::uint16_t frontend_port = 8888;        // static files of the browser application
  std::string frontend_dir = "../../www/build";  // relative to the working directory
  // Origins ("scheme://host[:port]") whose pages may call over gRPC-Web besides
  // the page's own (the file port on any address or name of this machine);
  // "*" allows every origin.
  std::vector<std::string> cors_origins;
  std::optional<std::uint64_t> max_sessions;  // refuse new sessions beyond this many
  std::optional<std::uint64_t> max_viewers;   // refuse new viewer ids beyond this many per session
  // Without max_sessions / max_viewers the registry is still bounded, so that
  // one client opening viewer streams cannot grow it without end: a new
  // session beyond `session_ceiling` takes the place of an unused one (no
  // viewer, no controller, nothing running, not named for viewer_timeout
  // seconds) or is refused with RESOURCE_EXHAUSTED, and a new viewer of a
  // session holding `viewer_ceiling` viewers is refused the same way. Set
  // limits replace these (and refuse with UNAVAILABLE).
  std::uint64_t session_ceiling = 256;
  std::uint64_t viewer_ceiling = 1000;
  std::uint64_t viewer_timeout = 30;          // seconds a viewer may stay unreachable
  double heartbeat_interval = 5.0;            // seconds between heartbeats
  std::optional<std::string> input_device;    // ALSA PCM name; default device when absent
  std::optional<std::string> output_device;   // ALSA PCM name; default device when absent
  // Seconds a session may go without a connected viewer or a controller call
  // before it is torn down; absent: sessions live as long as the server.
  std::optional<double> session_idle_timeout;
  // Glob patterns of the serial device paths lights may open; nothing else opens.
  std::vector<std::string> serial_ports = hardware::default_serial_ports();
  // When set, controller calls must carry "authorization: Bearer KEY";
  // viewers need no key.
  std::optional<std::string> control_key;
};

}  // namespace vantro
