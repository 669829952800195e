#pragma once
// Analysis windows applied to a frame before its transform. Pure functions,
// callable from any thread.
#include <cstddef>
#include <vector>

namespace vantro::analysis {

struct Window {
  std::size_t size = 0;
  std::vector<float> coefficients;  // `size` values
};

// Symmetric Hamming window: coefficient n = 0.54 - 0.46 cos(2 pi n / (size - 1)),
// in 32-bit arithmetic (so the end coefficients are 0.08000001). A window of
// one coefficient is {1.0}; of none, empty.
Window hamming_window(std::size_t size);

}  // namespace vantro::analysis
