/*
 * Implements the asymmetric exponential smoother and the Gaussian kernel declared in filters.hpp.
 * The smoother keeps its levels in value_ and rewrites them in place, so every returned span
 * points into its own storage. GaussianKernel turns gaussian_radius into symmetric taps normalised
 * to sum 1, and GaussianFilter1d builds a fresh kernel for each call and applies it with zeros
 * assumed beyond both ends of the input.
 */
#include "analysis/filters.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "analysis/check.hpp"

namespace vantro::analysis {
namespace {

void check_factor(float factor, const char* name) {
  // Written as a negated range test so that NaN, for which every comparison is false, is rejected
  // too.
  if (!(factor >= 0.0f && factor <= 1.0f)) {
    throw ExpSmoothingFilterError(std::string(name) + " must lie between 0 and 1, got " +
                                  detail::number_text(factor));
  }
}

float smooth(float level, float input, float alpha_decay, float alpha_rise) {
  // A difference that is not a number counts as "not above".
  const float alpha = input - level > 0.0f ? alpha_rise : alpha_decay;
  // Example: level 0.2, input 1.0 and alpha_rise 0.5 give 0.5 * 1.0 + 0.5 * 0.2 = 0.6.
  return alpha * input + (1.0f - alpha) * level;
}

}  // namespace

ExpSmoothingFilter::ExpSmoothingFilter(std::vector<float> initial, float alpha_decay,
                                       float alpha_rise)
    : value_(std::move(initial)), alpha_decay_(alpha_decay), alpha_rise_(alpha_rise) {
  check_factor(alpha_decay, "alpha_decay");
  check_factor(alpha_rise, "alpha_rise");
}

std::span<const float> ExpSmoothingFilter::update(std::span<const float> inputs) {
  detail::check(inputs.size() == value_.size(),
                "assertion failed: smoothing filter input has the shape of its levels");
  // Element i reads only inputs[i] and value_[i], so updating in place is the
  // same as replacing all levels at the end, even if `inputs` is value().
  for (std::size_t i = 0; i < value_.size(); ++i) {
    value_[i] = smooth(value_[i], inputs[i], alpha_decay_, alpha_rise_);
  }
  return value_;
}

// Applies the same rise-or-decay rule as update, with one input shared by every level; an empty
// filter stays empty.
std::span<const float> ExpSmoothingFilter::update_scalar(float input) {
  for (float& level : value_) {
    level = smooth(level, input, alpha_decay_, alpha_rise_);
  }
  return value_;
}

std::optional<std::size_t> gaussian_radius(float sigma, std::optional<float> truncate) {
  // Example: sigma 1.5 with the default truncate gives 4 * 1.5 + 0.5 = 6.5, so radius 6 and 13
  // taps.
  const float reach = truncate.value_or(4.0f) * sigma + 0.5f;
  // 2^63 keeps 2 * radius + 1 representable.
  if (!(reach > -1.0f && reach < 9223372036854775808.0f)) {
    return std::nullopt;
  }
  // A reach between -1 and 0 becomes radius 0, a one-tap kernel that leaves the input unchanged.
  return static_cast<std::size_t>(reach < 0.0f ? 0.0f : reach);
}

GaussianKernel::GaussianKernel(float sigma, std::optional<float> truncate) {
  const auto radius = gaussian_radius(sigma, truncate);
  if (!radius) {
    throw std::invalid_argument("gaussian kernel radius is not representable for sigma " +
                                detail::number_text(sigma) + " and truncate " +
                                detail::number_text(truncate.value_or(4.0f)));
  }
  radius_ = *radius;
  // The centre tap is exp(0) = 1 and starts the sum; for sigma 0 the radius is 0, so the loop
  // below never divides by the zero variance.
  values_.assign(2 * radius_ + 1, 0.0f);
  values_[radius_] = 1.0f;
  float sum = 1.0f;
  const float variance = sigma * sigma;
  for (std::size_t i = 1; i <= radius_; ++i) {
    const float v = std::exp(-0.5f * static_cast<float>(i * i) / variance);
    values_[radius_ - i] = v;
    values_[radius_ + i] = v;
    sum += 2.0f * v;
  }
  for (float& v : values_) {
    // Dividing by the running sum makes the taps add to 1 (to rounding).
    v /= sum;
  }
}

void GaussianKernel::apply(std::span<const float> input, std::span<float> output) const {
  detail::check(output.size() == input.size(),
                "assertion failed: gaussian output has the length of its input");
  const std::size_t n_in = input.size();
  const std::size_t taps = values_.size();
  for (std::size_t n = 0; n < n_in; ++n) {
    // Input index n + radius - k must lie in [0, n_in): k in [first, last].
    const std::size_t first = n + radius_ >= n_in ? n + radius_ - (n_in - 1) : 0;
    const std::size_t last = std::min(taps - 1, n + radius_);
    float acc = 0.0f;
    for (std::size_t k = first; k <= last; ++k) {
      acc += values_[k] * input[n + radius_ - k];
    }
    output[n] = acc;
  }
}

std::vector<float> GaussianFilter1d::apply(std::span<const float> input, float sigma) const {
  // The kernel is rebuilt on every call, so its cost and its possible throw come with each apply.
  const GaussianKernel kernel(sigma, truncate_);
  std::vector<float> output(input.size());
  kernel.apply(input, output);
  return output;
}

}  // namespace vantro::analysis
