// The first bytes of a connection on the gRPC port, as the front door peeks
// them. Every prefix of the input is classified, as the bytes could arrive a
// few at a time; the checks:
// - once a prefix is classified (anything but NeedMore), every longer prefix
//   gets the same answer: waiting for more bytes never changes a decision;
// - NeedMore only for the empty input and proper prefixes of the HTTP/2
//   client preface (so a silent or slow client cannot keep the door waiting
//   with anything else);
// - Http2 exactly when the whole preface is there; Http1 only for something
//   that starts like a request line (an upper-case method token).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/front_door.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void fail(const char* what, std::size_t n) {
  std::fprintf(stderr, "sniff_protocol: %s (prefix of %zu bytes)\n", what, n);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantro::net::Protocol;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The door peeks at most one preface's worth; look a little further to be sure.
  const std::size_t limit = std::min(size, kPreface.size() * 2);
  Protocol decided = Protocol::NeedMore;
  for (std::size_t n = 0; n <= limit; ++n) {
    const std::string_view first = all.substr(0, n);
    const Protocol p = vantro::net::sniff_protocol(first);
    if (decided != Protocol::NeedMore && p != decided) fail("a decision changed with more bytes", n);
    const bool preface_prefix = kPreface.substr(0, std::min(n, kPreface.size())) == first.substr(0, kPreface.size());
    switch (p) {
      case Protocol::NeedMore:
        if (!(n < kPreface.size() && preface_prefix)) fail("waits for more bytes without a reason", n);
        break;
      case Protocol::Http2:
        if (!(n >= kPreface.size() && first.substr(0, kPreface.size()) == kPreface)) fail("HTTP/2 without the preface", n);
        break;
      case Protocol::Http1:
        if (n == 0 || first[0] < 'A' || first[0] > 'Z') fail("HTTP/1.1 without a method token", n);
        if (n >= kPreface.size() && first.substr(0, kPreface.size()) == kPreface) fail("the preface taken for HTTP/1.1", n);
        break;
      case Protocol::Unknown:
        if (n == 0) fail("nothing called unknown", n);
        if (preface_prefix) fail("a preface prefix called unknown", n);
        break;
    }
    decided = p;
  }
  return 0;
}
