#pragma once
// Console output captured by a test, split into its lines (no line breaks).
#include <string>
#include <vector>

namespace vantro::testing_support {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto end = text.find('\n', begin);
    out.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

}  // namespace vantro::testing_support
