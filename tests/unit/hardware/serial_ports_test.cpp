// The serial-port listing over a device directory of the test's own: names
// that link to real pseudo-terminals (character devices and terminals), a
// regular file, and a by-id directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hardware/serial_ports.hpp"

namespace vantro::hardware {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal pair; `slave` names a character device that is a terminal.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::ptsname(master);
  }
  ~Pty() { ::close(master); }
};

struct DevDir {
  fs::path root;
  DevDir() {
    char name[] = "/tmp/vantro-dev-XXXXXX";
    root = ::mkdtemp(name);
    fs::create_directories(root / "serial" / "by-id");
  }
  ~DevDir() { fs::remove_all(root); }
  void link(const std::string& name, const fs::path& target) const { fs::create_symlink(target, root / name); }
};

std::vector<std::tuple<std::string, std::string, bool>> rows(const DevDir& dev) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& p : list_serial_ports(dev.root.string())) {
    const auto rel = [&](const std::string& s) {
      return s.rfind(dev.root.string(), 0) == 0 ? s.substr(dev.root.string().size() + 1) : s;
    };
    out.emplace_back(rel(p.path), rel(p.stable_path), p.usb);
  }
  return out;
}

TEST(SerialPorts, UsbDevicesFirstInNumberOrderWithTheirStableNames) {
  DevDir dev;
  Pty a, b, c, d, e;
  dev.link("ttyUSB10", a.slave);
  dev.link("ttyUSB2", b.slave);
  dev.link("ttyACM0", c.slave);
  dev.link("ttyS0", d.slave);  // a terminal, but no UART answers behind it
  std::ofstream(dev.root / "ttyUSB5") << "not a device";
  dev.link("tty0", e.slave);  // not a serial port's name
  dev.link("serial/by-id/usb-Maker_LED_Controller-if00", dev.root / "ttyUSB2");
  // A USB device whose driver gives it another name is listed by its target.
  dev.link("serial/by-id/usb-Other_Board-if00", e.slave);

  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {e.slave, "serial/by-id/usb-Other_Board-if00", true},
      {"ttyACM0", "", true},
      {"ttyUSB2", "serial/by-id/usb-Maker_LED_Controller-if00", true},
      {"ttyUSB10", "", true},
  };
  EXPECT_EQ(rows(dev), expected);
}

TEST(SerialPorts, NothingToListInAnEmptyOrMissingDirectory) {
  DevDir dev;
  EXPECT_TRUE(list_serial_ports(dev.root.string()).empty());
  EXPECT_TRUE(list_serial_ports((dev.root / "missing").string()).empty());
}

}  // namespace
}  // namespace vantro::hardware
