#pragma once
// A frame of a per-LED output: one RGB value per LED, in strip order, plain
// data that any thread may own. Network encoders, effects and brightness
// helpers all work on it.
#include <cstdint>
#include <vector>

namespace vantro::hardware {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

using Frame = std::vector<Rgb>;

}  // namespace vantro::hardware
