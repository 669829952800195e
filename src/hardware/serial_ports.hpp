#pragma once
// The serial devices of this machine that could be LED controllers, for a
// client to choose from: USB serial adapters and USB devices first
// (/dev/ttyUSB*, /dev/ttyACM*, and whatever /dev/serial/by-id names), then
// built-in ports (/dev/ttyS*) that a UART answers behind.
//
// USB devices are not opened: opening one resets many microcontroller
// boards. A built-in port is opened without waiting (no carrier wait, not
// made the controlling terminal) and asked for its UART type; the kernel
// lists ttyS0..ttyS31 whether or not a UART is there.
//
// Blocking (directory scans, an open per built-in port): call it off the io
// threads. Any thread.
#include <string>
#include <vector>

namespace vantro::hardware {

struct SerialPortInfo {
  std::string path;         // the device, e.g. /dev/ttyUSB0
  std::string stable_path;  // its /dev/serial/by-id name, or empty
  bool usb = false;
};

// `dev` is the device directory (tests give one of their own).
std::vector<SerialPortInfo> list_serial_ports(const std::string& dev = "/dev");

}  // namespace vantro::hardware
