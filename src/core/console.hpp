#pragma once
// Console lines: the system's only textual output. Each call writes one whole
// line (a newline is appended) and flushes at once, so readers of a pipe see
// complete lines, never two lines interleaved. Callable from any thread.
#include <string_view>

namespace vantro::console {

// Informational line on standard output.
void out(std::string_view line);
// Failure line on standard error.
void err(std::string_view line);

}  // namespace vantro::console
