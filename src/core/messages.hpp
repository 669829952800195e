#pragma once
// The summary and closing lines of repeated failures (see repeated_line.hpp),
// as users and tests see them: operators search logs for them and the
// end-to-end tests wait for them. They must not change. Pure; callable from
// any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantro::console::messages {

inline std::string repeated(std::string_view subject, std::uint64_t more) {
  return std::string(subject) + ": repeated " + std::to_string(more) + " more times";
}
inline std::string ended(std::string_view subject, std::uint64_t total) {
  return std::string(subject) + ": ended after " + std::to_string(total) + " times";
}

}  // namespace vantro::console::messages
