#pragma once
// Process-wide FFTW plans, one per kind and length, created on first use under
// the planner lock and never destroyed: threads that outlive static
// destruction may still execute them. Plans are out of place and made on
// fftw_malloc'd buffers, so any pair of fftw_malloc'd buffers may be passed to
// the new-array execute functions.
#include <fftw3.h>

#include <cstddef>

namespace vantro::analysis::detail {

// Forward real-to-complex, single precision.
fftwf_plan float_r2c_plan(std::size_t size);
// Forward real-to-complex and backward complex-to-real, double precision.
// The backward plan overwrites its complex input.
fftw_plan double_r2c_plan(std::size_t size);
fftw_plan double_c2r_plan(std::size_t size);

}  // namespace vantro::analysis::detail
