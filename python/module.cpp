// Module initialisation: registers the functions and classes of `vantro` in
// order; each binding file adds its own part.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

NB_MODULE(vantro, m) {
  vantro::python::bind_basics(m);
  vantro::python::bind_analysis(m);
  vantro::python::bind_audio_devices(m);
  vantro::python::bind_serial_ports(m);
  // The pure-Python parts (vantro.client) live in the folder `vantro` beside
  // this file; a __path__ lets the import system find them there. The folder
  // has no __init__.py, so `import vantro` still loads this extension.
  nb::object path = nb::module_::import_("os.path");
  nb::list search;
  search.append(path.attr("join")(path.attr("dirname")(m.attr("__file__")), "vantro"));
  m.attr("__path__") = search;
}
