#pragma once
// Caller errors inside the analysis code. A violated precondition is a bug in
// the calling code, not a runtime condition: the check stays on in release
// builds, writes its text as one line on standard error and aborts.
#include <string>
#include <string_view>

namespace vantro::analysis::detail {

[[noreturn]] void fail_check(std::string_view text);

inline void check(bool condition, std::string_view text) {
  if (!condition) [[unlikely]] {
    fail_check(text);
  }
}

// A number for messages: shortest form that shows its value ("0.01", "1e-300").
std::string number_text(double value);

}  // namespace vantro::analysis::detail
