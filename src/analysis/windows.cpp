#include "analysis/windows.hpp"

#include <cmath>

namespace vantro::analysis {

Window hamming_window(std::size_t size) {
  Window window{size, std::vector<float>(size)};
  if (size == 1) {
    window.coefficients[0] = 1.0f;
    return window;
  }
  // 2 pi rounded to 32 bits; the whole formula stays in 32-bit arithmetic.
  constexpr float kTwoPi = 6.2831855f;
  const float last = static_cast<float>(size - 1);
  for (std::size_t n = 0; n < size; ++n) {
    window.coefficients[n] = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(n) / last);
  }
  return window;
}

}  // namespace vantro::analysis
