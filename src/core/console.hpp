#pragma once
// Console lines: the system's only textual output. Each call writes one whole
// line (a newline is appended) and flushes at once, so readers of a pipe see
// complete lines, never two lines interleaved. Callable from any thread.
//
// Control characters inside a line (C0 and DEL) are written as escapes (\n,
// \r, \t, \u{1b}), so text a client supplied (a name, a host, a port path)
// can never start a console line of its own.
#include <string>
#include <string_view>

namespace vantro::console {

// Informational line on standard output.
void out(std::string_view line);
// Failure line on standard error.
void err(std::string_view line);

// `text` with every control character escaped as above; other bytes as they
// are. Pure.
std::string escape_controls(std::string_view text);

}  // namespace vantro::console
