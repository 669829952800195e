#include "hardware/light_pipeline.hpp"

#include <stdexcept>

namespace vantro::hardware {

LightPipeline::LightPipeline(effects::Effect::Options effect, std::size_t leds, Shaping shaping)
    : effect_(std::move(effect), leds), shaping_(shaping) {
  if (shaping_.delay < std::chrono::milliseconds(0) || shaping_.delay > DelayLine::max_delay) {
    throw std::invalid_argument("delay_ms must be between 0 and 2000");
  }
  if (shaping_.auto_gain) gain_.emplace(*shaping_.auto_gain);
  if (shaping_.gamma) gamma_.emplace(*shaping_.gamma);
}

Frame LightPipeline::render(float volume, std::span<const float> bands, double t) {
  if (gain_) volume = gain_->apply(volume, t);
  Frame f = effect_.render({volume, bands}, t);
  if (gamma_) gamma_->apply(f);
  apply_limits(f, shaping_.limits);
  return f;
}

std::optional<Frame> LightPipeline::render(const proto::audio::analysis::AudioAnalysisResult& result, double t) {
  if (result.result_case() != proto::audio::analysis::AudioAnalysisResult::kSpectral) return std::nullopt;
  const auto& s = result.spectral();
  return render(s.volume(), {s.bands().data(), static_cast<std::size_t>(s.bands_size())}, t);
}

}  // namespace vantro::hardware
