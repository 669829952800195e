#pragma once
// Which serial device paths a client may ask the server to open.
//
// A server on a shared network must not write LED bytes into whatever
// terminal a caller names (another login's pseudo-terminal, a modem): only
// paths matching one of the configured glob patterns open. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace vantro::hardware {

// The USB and on-board serial devices an LED controller shows up as.
std::vector<std::string> default_serial_ports();

// True when `path` matches one of `patterns` (shell globs, matched per path
// component: `*` never crosses a `/` and never matches a leading dot, so
// `/dev/serial/by-id/*` cannot reach `/dev/serial/by-id/../../pts/0`).
// Paths that are not absolute, or hold `.` or `..` components, empty
// components or control characters never match.
bool serial_port_allowed(const std::vector<std::string>& patterns, std::string_view path);

}  // namespace vantro::hardware
