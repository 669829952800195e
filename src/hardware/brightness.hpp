#pragma once
// Brightness and timing of per-LED outputs: a brightness cap and a power
// budget, gamma correction, automatic gain on the volume, and a delay line.
// All pure (the caller passes times), all off by default so that an output
// configured with none of them shows exactly the colours it is given. One
// owner per object; any thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "hardware/frame.hpp"

namespace vantro::hardware {

// ---- Brightness cap and power budget ----------------------------------------

struct BrightnessLimits {
  // The brightest a channel may be, 0..255: every channel is scaled by
  // max_brightness / 255 (255, the default, changes nothing).
  std::uint8_t max_brightness = 255;
  // Current the whole output may draw, in milliamperes; 0 means no budget.
  std::uint32_t budget_milliamps = 0;
  // Current of one channel (one colour of one LED) at full, in milliamperes.
  float milliamps_per_channel = 20.0f;
};

// The current a frame draws at `milliamps_per_channel` for a channel at 255
// (a channel draws in proportion to its value).
double frame_milliamps(const Frame& frame, float milliamps_per_channel);

// Scales the whole frame by one factor, so colours keep their hue and the
// frame fits both limits; never clips a channel on its own. Each channel is
// rounded down, so the result never exceeds the budget.
void apply_limits(Frame& frame, const BrightnessLimits& limits);

// ---- Gamma correction --------------------------------------------------------

// LEDs are linear in light, eyes are not: a channel value v becomes
// 255 * (v / 255)^gamma, rounded. gamma 1 is the identity.
class Gamma {
 public:
  // Throws std::invalid_argument unless 0.1 <= gamma <= 5.
  explicit Gamma(float gamma);
  std::uint8_t operator()(std::uint8_t v) const { return table_[v]; }
  void apply(Frame& frame) const;

 private:
  std::array<std::uint8_t, 256> table_{};
};

// ---- Automatic gain ----------------------------------------------------------

// Brightness from the volume relative to a slowly decaying recent peak, so a
// quiet line-in or microphone lights the strip as fully as a loud one. The
// output is a volume on the scale the colour mapping expects (0.01 dark,
// 0.8 full), so every effect and the single-colour mapping take it as is.
struct AutoGainOptions {
  float noise_floor = 0.005f;  // volumes at or below are silence: dark
  float min_peak = 0.02f;      // the peak never decays below this, so hum stays dim
  double half_life_s = 10.0;   // how fast the recent peak forgets a loud moment
};

class AutoGain {
 public:
  // Throws std::invalid_argument for a negative floor, a min_peak not above
  // the floor, or a half-life that is not positive.
  explicit AutoGain(AutoGainOptions options = {});

  // The gained volume for a volume measured at time `t` (seconds, steady).
  float apply(float volume, double t);
  float peak() const { return peak_; }

 private:
  AutoGainOptions options_;
  float peak_;
  std::optional<double> last_time_;
};

// ---- Delay line --------------------------------------------------------------

// Holds frames back by a fixed delay, so lights can wait for a speaker that
// plays late. Frames come out in order, each no earlier than its time plus
// the delay. A delay of 0 passes every frame through at once.
class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds max_delay{2000};
  // At 60 frames a second two seconds hold 120 frames; more than this many
  // means frames come faster than any output sends them: the oldest go.
  static constexpr std::size_t capacity = 1024;

  // Throws std::invalid_argument for a delay outside 0..max_delay.
  explicit DelayLine(std::chrono::milliseconds delay);

  void push(Clock::time_point now, Frame frame);
  // Every frame due at `now`, oldest first.
  std::vector<Frame> take_due(Clock::time_point now);
  // When the oldest held frame is due; nullopt when empty.
  std::optional<Clock::time_point> next_due() const;
  std::size_t size() const { return held_.size(); }
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_;
  std::deque<std::pair<Clock::time_point, Frame>> held_;  // due time, frame
};

}  // namespace vantro::hardware
