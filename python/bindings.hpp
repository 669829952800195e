#pragma once
#include <nanobind/nanobind.h>

namespace vantro::python {

// sum_as_string, Server, Parameterizer, Analyzer (in that order).
void bind_basics(nanobind::module_& m);

}  // namespace vantro::python
