#pragma once
// Smoothing filters of the spectral analysis: a per-element level that rises
// fast and falls slowly, and Gaussian smoothing of a 1-D array. 32-bit floats.
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vantro::analysis {

// A smoothing factor outside [0, 1] (or not a number).
class ExpSmoothingFilterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Per element: level = a * x + (1 - a) * level, with a = alpha_rise when the
// input is above the level and alpha_decay otherwise. Mutated by its owner
// only, one thread at a time.
class ExpSmoothingFilter {
 public:
  // Throws ExpSmoothingFilterError unless both factors lie in [0, 1].
  ExpSmoothingFilter(std::vector<float> initial, float alpha_decay, float alpha_rise);

  // `inputs` has one value per level (a different size is a caller error).
  // Returns the new levels, valid until the next update.
  std::span<const float> update(std::span<const float> inputs);
  // Moves every level towards the same input.
  std::span<const float> update_scalar(float input);

  std::span<const float> value() const { return value_; }
  float alpha_decay() const { return alpha_decay_; }
  float alpha_rise() const { return alpha_rise_; }

 private:
  std::vector<float> value_;
  float alpha_decay_;
  float alpha_rise_;
};

// Radius, in elements, of a Gaussian kernel: truncate * sigma + 0.5
// truncated, truncate defaulting to 4.0; absent when that value is not a
// number or lies outside (-1, 2^63).
std::optional<std::size_t> gaussian_radius(float sigma, std::optional<float> truncate);

// Normalised Gaussian kernel for one standard deviation, computed once, and
// its application. Read-only after construction.
class GaussianKernel {
 public:
  // sigma in elements. Throws std::invalid_argument when gaussian_radius has
  // no value.
  explicit GaussianKernel(float sigma, std::optional<float> truncate = std::nullopt);

  std::size_t radius() const { return radius_; }
  // 2 * radius + 1 values summing to 1 (to rounding), symmetric.
  std::span<const float> values() const { return values_; }

  // output[n] = sum over k of values[k] * input[n + radius - k], taking only
  // indices inside the input (the signal is zero beyond both ends; the ends
  // are not rescaled). `output` has the size of `input` and does not overlap
  // it. Allocates nothing.
  void apply(std::span<const float> input, std::span<float> output) const;

 private:
  std::size_t radius_;
  std::vector<float> values_;
};

// Gaussian smoothing with the kernel made for each call.
class GaussianFilter1d {
 public:
  explicit GaussianFilter1d(std::optional<float> truncate = std::nullopt) : truncate_(truncate) {}

  // Same length as `input`. Throws std::invalid_argument for a sigma whose
  // radius cannot be represented (see gaussian_radius).
  std::vector<float> apply(std::span<const float> input, float sigma) const;

  std::optional<float> truncate() const { return truncate_; }

 private:
  std::optional<float> truncate_;
};

}  // namespace vantro::analysis
