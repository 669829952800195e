// vantro.audio_devices(): the machine's sound devices, for choosing the
// capture and playback devices by name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "audio/devices.hpp"
#include "bindings.hpp"

namespace nb = nanobind;

namespace vantro::python {

void bind_audio_devices(nb::module_& m) {
  m.def(
      "audio_devices",
      []() {
        // The listing runs in an immediately invoked lambda so the GIL is released only around
        // list_devices and is held again before any Python object is built.
        auto devices = [] {
          // Listing may open devices and talk to a sound server.
          nb::gil_scoped_release unlocked;
          return audio::list_devices();
        }();
        // A failed listing raises RuntimeError with the error's message; no partial list is
        // returned.
        if (!devices.ok()) throw std::runtime_error(devices.error().message);
        nb::list out;
        // One dict per device, in the order list_devices gave them; an empty listing gives an
        // empty list.
        for (const auto& d : devices.value()) {
          nb::dict entry;
          entry["name"] = d.name;
          entry["description"] = d.description;
          entry["capture"] = d.capture;
          entry["playback"] = d.playback;
          out.append(entry);
        }
        return out;
      },
      "audio_devices() -> list[dict]\n\n"
      "The sound devices (ALSA PCMs) this machine's configuration lists, in its order.\n"
      "Each is a dict with 'name' (str: the exact name to pass as input_device or\n"
      "output_device), 'description' (str, possibly several lines), 'capture' and\n"
      "'playback' (bool: whether the device can record / play). The default devices\n"
      "appear under the name 'default' when the configuration lists them.\n"
      "Raises RuntimeError when the devices cannot be listed.");
}

}  // namespace vantro::python
