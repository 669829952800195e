/*
 * Writes single lines to standard output or standard error. escape_controls copies text byte by
 * byte and replaces control bytes with escapes. write_line then appends the newline and writes and
 * flushes the whole buffer under one process-wide mutex. Bytes from 0x80 up pass through
 * unchanged.
 */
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

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

void append_escaped(std::string& buf, char c) {
  switch (c) {
    case '\n':
      buf.append("\\n");
      return;
    case '\r':
      buf.append("\\r");
      return;
    case '\t':
      buf.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      buf.append("\\u{");
      if (u >= 0x10) buf.push_back(kHex[u >> 4]);
      buf.push_back(kHex[u & 0xf]);
      buf.push_back('}');
    }
  }
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buf = escape_controls(line);
  buf.push_back('\n');
  // Escaping is done before the lock is taken. The lock covers both the write and the flush, so
  // lines from two threads never interleave.
  std::lock_guard lock(console_mutex());
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }
void err(std::string_view line) { write_line(stderr, line); }

std::string escape_controls(std::string_view text) {
  std::string buf;
  buf.reserve(text.size());
  for (char c : text) {
    if (is_control(c)) {
      append_escaped(buf, c);
    } else {
      buf.push_back(c);
    }
  }
  return buf;
}

}  // namespace vantro::console
