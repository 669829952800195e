/*
 * Failure path of the always-on checks, which writes the text through console::err before
 * aborting, and nine-significant-digit number formatting for messages.
 */
#include "analysis/check.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/console.hpp"

namespace vantro::analysis::detail {

void fail_check(std::string_view text) {
  console::err(text);
  std::abort();
}

std::string number_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", value);
  return buf;
}

}  // namespace vantro::analysis::detail
