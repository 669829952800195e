// vantro.serial_ports(): the serial devices that could be LED controllers,
// for choosing a Lights serial_port.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "hardware/serial_ports.hpp"

namespace nb = nanobind;

namespace vantro::python {

void bind_serial_ports(nb::module_& m) {
  m.def(
      "serial_ports",
      []() {
        // Declared outside the block so the result outlives the scope that releases the GIL; the
        // dicts below are built only after the GIL is held again.
        std::vector<hardware::SerialPortInfo> ports;
        {
          // Listing scans /dev and opens the built-in ports.
          nb::gil_scoped_release unlocked;
          ports = hardware::list_serial_ports();
        }
        // Each port becomes one dict, in the order list_serial_ports gave them; no ports gives an
        // empty list.
        nb::list out;
        for (const auto& p : ports) {
          nb::dict entry;
          entry["path"] = p.path;
          entry["stable_path"] = p.stable_path;
          entry["usb"] = p.usb;
          out.append(entry);
        }
        return out;
      },
      "serial_ports() -> list[dict]\n\n"
      "The serial devices of this machine that could be LED controllers: USB serial\n"
      "devices first (ttyUSB, ttyACM and what /dev/serial/by-id names), then built-in\n"
      "ports (ttyS) with a UART behind them, each group in name order. Each is a dict\n"
      "with 'path' (str: the device, to pass as a Lights serial_port), 'stable_path'\n"
      "(str: its /dev/serial/by-id name, or '') and 'usb' (bool). USB devices are not\n"
      "opened (that resets many boards).");
}

}  // namespace vantro::python
