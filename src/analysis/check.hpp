#pragma once
// Caller errors inside the analysis code. A violated precondition is a bug in
// the calling code, not a runtime condition: the check stays on in release
// builds, writes its text as one line on standard error and aborts.
#include <string_view>

namespace vantro::analysis::detail {

[[noreturn]] void fail_check(std::string_view text);

inline void check(bool condition, std::string_view text) {
  if (!condition) [[unlikely]] {
    fail_check(text);
  }
}

}  // namespace vantro::analysis::detail
