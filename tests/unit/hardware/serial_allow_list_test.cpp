// Which serial paths a caller may open: the default list, custom patterns,
// and paths that would escape a pattern through `..`, `.` or extra slashes.
#include <gtest/gtest.h>

#include "hardware/serial_allow_list.hpp"

namespace vantro::hardware {
namespace {

TEST(SerialAllowList, DefaultListTakesSerialDevicesOnly) {
  const auto defaults = default_serial_ports();
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", true},
      {"/dev/ttyACM12", true},
      {"/dev/ttyS0", true},
      {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", true},
      {"/dev/pts/0", false},              // another login's terminal
      {"/dev/tty", false},                // the server's own terminal
      {"/dev/tty1", false},               // a console
      {"/dev/null", false},
      {"/dev/ttyUSB0/../pts/0", false},   // `..` after a matching prefix
      {"/dev/serial/by-id/..", false},    // `*` never matches a leading dot
      {"/dev/serial/by-id/../../pts/0", false},
      {"/dev/serial/by-id/.hidden", false},
      {"/dev//ttyUSB0", false},
      {"/dev/./ttyUSB0", false},
      {"/dev/ttyUSB0/", false},
      {"dev/ttyUSB0", false},             // relative: depends on the working directory
      {"ttyUSB0", false},
      {"", false},
      {"/", false},
      {"/dev/ttyUSB0\n/dev/pts/0", false},  // control characters
      {"/dev/ttyUSB0\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_port_allowed(defaults, c.path), c.allowed) << c.path;
}

TEST(SerialAllowList, CustomPatternsReplaceTheDefaults) {
  const std::vector<std::string> patterns = {"/dev/pts/[0-9]*", "/tmp/leds-*/tty", "/dev/exact"};
  EXPECT_TRUE(serial_port_allowed(patterns, "/dev/pts/7"));
  EXPECT_TRUE(serial_port_allowed(patterns, "/tmp/leds-abc/tty"));
  EXPECT_TRUE(serial_port_allowed(patterns, "/dev/exact"));
  EXPECT_FALSE(serial_port_allowed(patterns, "/dev/ttyUSB0")) << "the defaults are replaced, not extended";
  EXPECT_FALSE(serial_port_allowed(patterns, "/dev/pts/ptmx"));
  EXPECT_FALSE(serial_port_allowed(patterns, "/tmp/leds-a/b/tty")) << "`*` stays within one component";
  EXPECT_FALSE(serial_port_allowed(patterns, "/dev/exact2"));
  EXPECT_FALSE(serial_port_allowed({}, "/dev/ttyUSB0")) << "an empty list opens nothing";
}

}  // namespace
}  // namespace vantro::hardware
