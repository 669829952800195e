/*
 * Applies per-frame transforms (a brightness cap with a current budget, and a gamma table) and
 * holds two small pieces of state. AutoGain keeps a decaying peak between calls. DelayLine queues
 * frames with their due times in push order.
 */
#include "hardware/brightness.hpp"

#include <algorithm>
#include <cmath>

namespace vantro::hardware {

double frame_milliamps(const Frame& frame, float milliamps_per_channel) {
  std::uint64_t sum = 0;
  for (const Rgb& p : frame) sum += p.r + p.g + p.b;
  // Example: one pixel at (255, 255, 255) and 20 mA a channel draws 765 × 20 / 255 = 60 mA.
  return static_cast<double>(sum) * milliamps_per_channel / 255.0;
}

void apply_limits(Frame& frame, const BrightnessLimits& limits) {
  if (limits.max_brightness < 255) {
    // Integer scaling rounds down: a channel of 200 with m = 128 becomes 100.
    const unsigned m = limits.max_brightness;
    for (Rgb& p : frame) {
      p = {static_cast<std::uint8_t>(p.r * m / 255), static_cast<std::uint8_t>(p.g * m / 255),
           static_cast<std::uint8_t>(p.b * m / 255)};
    }
  }
  if (limits.budget_milliamps == 0) return;
  // The draw is measured after the cap, so the budget applies to the already capped frame.
  const double drawn = frame_milliamps(frame, limits.milliamps_per_channel);
  if (drawn <= limits.budget_milliamps) return;
  // Example: a draw of 3000 mA against a 2000 mA budget gives k ≈ 0.667, so a channel of 255
  // becomes floor(170.0) = 170.
  const double k = limits.budget_milliamps / drawn;
  auto s = [k](std::uint8_t v) { return static_cast<std::uint8_t>(std::floor(v * k)); };
  for (Rgb& p : frame) p = {s(p.r), s(p.g), s(p.b)};
}

Gamma::Gamma(float gamma) {
  // The negated comparison also rejects NaN.
  if (!(gamma >= 0.1f && gamma <= 5.0f)) throw std::invalid_argument("gamma must be between 0.1 and 5");
  for (int v = 0; v < 256; ++v) {
    // Example: with gamma 2, v = 128 gives 255 × (128/255)² ≈ 64.25, stored as 64.
    table_[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(v / 255.0, gamma)));
  }
}

void Gamma::apply(Frame& frame) const {
  for (Rgb& p : frame) p = {table_[p.r], table_[p.g], table_[p.b]};
}

AutoGain::AutoGain(AutoGainOptions options) : options_(options), peak_(options.min_peak) {
  if (!(options.noise_floor >= 0.0f)) throw std::invalid_argument("noise floor must not be negative");
  if (!(options.min_peak > options.noise_floor)) {
    throw std::invalid_argument("minimum peak must be above the noise floor");
  }
  if (!(options.half_life_s > 0.0)) throw std::invalid_argument("half-life must be positive");
}

float AutoGain::apply(float volume, double t) {
  if (std::isnan(volume)) volume = 0.0f;
  // The peak decays only when time has moved forward, and the first call just records the time; at
  // a 10 s half-life, 10 s halve the peak.
  if (last_time_ && t > *last_time_) {
    peak_ *= static_cast<float>(std::exp2(-(t - *last_time_) / options_.half_life_s));
  }
  last_time_ = t;
  // The peak follows a louder volume at once and never falls below min_peak.
  peak_ = std::max({peak_, volume, options_.min_peak});
  // min_peak above noise_floor keeps the divisor positive. Example: floor 0.005, peak 0.105 and
  // volume 0.055 give x = 0.5 and a result of 0.405.
  const float x = std::clamp((volume - options_.noise_floor) / (peak_ - options_.noise_floor), 0.0f, 1.0f);
  return 0.01f + 0.79f * x;
}

DelayLine::DelayLine(std::chrono::milliseconds delay) : delay_(delay) {
  if (delay < std::chrono::milliseconds(0) || delay > max_delay) {
    throw std::invalid_argument("delay must be between 0 and 2000 ms");
  }
}

void DelayLine::push(Clock::time_point now, Frame frame) {
  // At capacity the oldest held frame is dropped to make room.
  if (held_.size() == capacity) held_.pop_front();
  held_.emplace_back(now + delay_, std::move(frame));
}

std::vector<Frame> DelayLine::take_due(Clock::time_point now) {
  std::vector<Frame> due;
  // Frames are held in push order, so the loop stops at the first frame not yet due.
  while (!held_.empty() && held_.front().first <= now) {
    due.push_back(std::move(held_.front().second));
    held_.pop_front();
  }
  return due;
}

std::optional<DelayLine::Clock::time_point> DelayLine::next_due() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().first;
}

}  // namespace vantro::hardware
