#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "bindings.hpp"

namespace nb = nanobind;

namespace vantro::python {
namespace {

// Empty classes kept for API compatibility; they carry no state.
struct Parameterizer {};
struct Analyzer {};

}  // namespace

void bind_basics(nb::module_& m) {
  // Wraps modulo 2^64, like the unsigned addition it exposes.
  m.def(
      "sum_as_string",
      [](std::uint64_t a, std::uint64_t b) { return std::to_string(a + b); }, nb::arg("a"),
      nb::arg("b"), "");
  bind_server(m);
  nb::class_<Parameterizer>(m, "Parameterizer").def(nb::init<>());
  nb::class_<Analyzer>(m, "Analyzer").def(nb::init<>());
}

}  // namespace vantro::python
