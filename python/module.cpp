// Module initialisation: registers the functions and classes of `vantro` in
// order; each binding file adds its own part.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

NB_MODULE(vantro, m) {
  vantro::python::bind_basics(m);
  vantro::python::bind_analysis(m);
  vantro::python::bind_audio_devices(m);
}
