#include "graph/onset_watch.hpp"

#include <algorithm>
#include <cmath>

namespace vantro::graph {
namespace {

std::uint64_t frames_in(std::chrono::microseconds span, std::uint32_t rate) {
  return static_cast<std::uint64_t>(span.count()) * rate / 1'000'000;
}

}  // namespace

OnsetWatch::OnsetWatch(OnsetSettings settings, std::uint32_t sample_rate, std::uint16_t channels)
    : settings_(settings),
      channels_(std::max<std::uint16_t>(channels, 1)),
      fall_(static_cast<float>(
          std::pow(0.5, 1.0 / static_cast<double>(std::max<std::uint64_t>(frames_in(settings.release, sample_rate), 1))))),
      hold_frames_(frames_in(settings.hold, sample_rate)),
      past_(std::max<std::uint64_t>(frames_in(settings.lag, sample_rate), 1), 0.0f) {}

std::optional<std::uint64_t> OnsetWatch::feed(const float* frames, std::size_t count, std::uint64_t first) {
  std::optional<std::uint64_t> found;
  for (std::size_t i = 0; i < count; ++i) {
    float peak = 0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c) {
      const float v = std::fabs(frames[i * channels_ + c]);
      if (std::isfinite(v)) peak = std::max(peak, v);
    }
    const std::uint64_t index = first + i;
    const bool held = last_ && index - *last_ < hold_frames_;
    const float before = past_[next_];
    if (!found && !held && peak > settings_.floor && peak > settings_.rise * before) {
      found = index;
      last_ = index;
    }
    level_ = std::max(peak, level_ * fall_);
    // A level this low counts as none (any frame above the floor rises more
    // than `rise` over it); letting it decay on through silence would only
    // reach denormal floats, slow on every frame.
    if (level_ * settings_.rise < settings_.floor) level_ = 0.0f;
    past_[next_] = level_;
    if (++next_ == past_.size()) next_ = 0;
  }
  return found;
}

}  // namespace vantro::graph
