#pragma once
#include <nanobind/nanobind.h>

namespace vantro::python {

// sum_as_string, Server, Parameterizer, Analyzer (in that order).
void bind_basics(nanobind::module_& m);
// Server and its with_options factory (registered between sum_as_string and
// Parameterizer by bind_basics).
void bind_server(nanobind::module_& m);
// The vantro.analysis submodule.
void bind_analysis(nanobind::module_& m);
// vantro.audio_devices().
void bind_audio_devices(nanobind::module_& m);
// vantro.serial_ports().
void bind_serial_ports(nanobind::module_& m);

}  // namespace vantro::python
