#include "hardware/serial_allow_list.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace vantro::hardware {
namespace {

// A path names one file only one way: absolute, no `.`/`..` or empty
// components, no bytes a console or a glob would read differently.
bool plain_absolute_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> default_serial_ports() {
  return {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/serial/by-id/*"};
}

bool serial_port_allowed(const std::vector<std::string>& patterns, std::string_view path) {
  if (!plain_absolute_path(path)) return false;
  const std::string text(path);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
  });
}

}  // namespace vantro::hardware
