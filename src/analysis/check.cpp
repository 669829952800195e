#include "analysis/check.hpp"

#include <cstdlib>

#include "core/console.hpp"

namespace vantro::analysis::detail {

void fail_check(std::string_view text) {
  console::err(text);
  std::abort();
}

}  // namespace vantro::analysis::detail
