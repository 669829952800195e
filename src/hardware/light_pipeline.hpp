#pragma once
// From one analysis result to the frame an output sends: automatic gain on
// the volume, the effect, gamma correction, then the brightness cap and the
// power budget (last, so the budget holds for what the LEDs really get).
// Every step but the effect is off by default, and the `color` effect with
// nothing else on gives exactly the single colour of the serial strips, on
// every LED.
//
// The serial path uses it too, with the `color` effect and the device's LED
// count (the sum of its strips): every LED shows the one colour, so the
// budget counts them all; the colour sent is the frame's first pixel.
//
// Pure: the caller passes the time (seconds, steady). One owner; any thread.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "audio_analysis.pb.h"
#include "hardware/brightness.hpp"
#include "hardware/effects.hpp"
#include "hardware/frame.hpp"

namespace vantro::hardware {

struct Shaping {
  std::optional<AutoGainOptions> auto_gain{};  // nullopt: the volume as measured
  std::optional<float> gamma{};                // nullopt: no correction
  BrightnessLimits limits{};                   // defaults: no cap, no budget
  std::chrono::milliseconds delay{0};        // 0 .. 2000; used by the sender side
};

class LightPipeline {
 public:
  // Throws std::invalid_argument for a gamma, auto-gain option or delay out
  // of range (the text names the setting).
  LightPipeline(effects::Effect::Options effect, std::size_t leds, Shaping shaping = {});

  Frame render(float volume, std::span<const float> bands, double t);
  // A beat tracker's result through the effect's beat form (no automatic
  // gain: a beat has no volume; gamma and limits as always).
  Frame render(const effects::Beat& beat, double t);
  // nullopt for results the effect cannot show: a beat tracker's unless the
  // effect follows beats (the pulse), any other that is not spectral
  // (tempo, errors, empty).
  std::optional<Frame> render(const proto::audio::analysis::AudioAnalysisResult& result, double t);
  // Whether the effect shows a beat tracker's results.
  bool follows_beats() const { return effect_.follows_beats(); }

  const Shaping& shaping() const { return shaping_; }
  std::size_t leds() const { return effect_.leds(); }

 private:
  Frame finish(Frame f);

  effects::Effect effect_;
  Shaping shaping_;
  std::optional<AutoGain> gain_;
  std::optional<Gamma> gamma_;
};

}  // namespace vantro::hardware
