/*
 * Runs one frame through the shaping steps in a fixed order (gain on the volume, the effect, then
 * gamma and the limits in finish), with the optional steps built once at construction from
 * Shaping.
 */
#include "hardware/light_pipeline.hpp"

#include <stdexcept>

namespace vantro::hardware {

LightPipeline::LightPipeline(effects::Effect::Options effect, std::size_t leds, Shaping shaping)
    : effect_(std::move(effect), leds), shaping_(shaping) {
  // The delay is checked here although no render reads it, so a bad value fails at construction.
  if (shaping_.delay < std::chrono::milliseconds(0) || shaping_.delay > DelayLine::max_delay) {
    throw std::invalid_argument("delay_ms must be between 0 and 2000");
  }
  if (shaping_.auto_gain) gain_.emplace(*shaping_.auto_gain);
  if (shaping_.gamma) gamma_.emplace(*shaping_.gamma);
}

Frame LightPipeline::render(float volume, std::span<const float> bands, double t) {
  if (gain_) volume = gain_->apply(volume, t);
  return finish(effect_.render({volume, bands}, t));
}

Frame LightPipeline::render(const effects::Beat& beat, double t) { return finish(effect_.render_beat(beat, t)); }

Frame LightPipeline::finish(Frame f) {
  if (gamma_) gamma_->apply(f);
  apply_limits(f, shaping_.limits);
  return f;
}

std::optional<Frame> LightPipeline::render(const proto::audio::analysis::AudioAnalysisResult& result, double t) {
  using Result = proto::audio::analysis::AudioAnalysisResult;
  // A beat result for an effect that does not follow beats falls through to the spectral test and
  // yields nullopt.
  if (result.result_case() == Result::kBeat && effect_.follows_beats()) {
    const auto& b = result.beat();
    return render(effects::Beat{b.steady(), b.bpm(), b.since_last_beat()}, t);
  }
  if (result.result_case() != Result::kSpectral) return std::nullopt;
  const auto& s = result.spectral();
  // The span points into result's bands field without copying them.
  return render(s.volume(), {s.bands().data(), static_cast<std::size_t>(s.bands_size())}, t);
}

}  // namespace vantro::hardware
