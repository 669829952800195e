#include "console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace vantro::console {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(console_mutex());
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }
void err(std::string_view line) { write_line(stderr, line); }

}  // namespace vantro::console
