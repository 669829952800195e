#include "graph/analysis_schedule.hpp"

#include <algorithm>

namespace vantro::graph {

namespace {

std::uint64_t frames_in(std::chrono::microseconds span, std::uint32_t rate) {
  return (static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(span.count()) + 500'000) / 1'000'000;
}

}  // namespace

AnalysisSchedule::AnalysisSchedule(AnalysisCadence cadence, std::uint32_t sample_rate, Clock::time_point start)
    : cadence_(cadence),
      hop_frames_(std::max<std::uint64_t>(1, frames_in(cadence.hop, sample_rate))),
      lead_frames_(cadence.onset_lead.count() > 0 ? std::max<std::uint64_t>(1, frames_in(cadence.onset_lead, sample_rate))
                                                  : 0),
      next_due_(hop_frames_),
      last_audio_(start),
      last_analysis_(start) {}

bool AnalysisSchedule::start_now(std::uint64_t appended, Clock::time_point now) {
  if (appended != seen_) {
    seen_ = appended;
    last_audio_ = now;
  }
  const bool attack = attack_due_ && appended >= *attack_due_;
  if (attack || appended >= next_due_) {
    // The grid goes on from the attack's analysis; the next grid point is
    // beyond what has arrived, so a burst that crossed several is analysed
    // once.
    const std::uint64_t origin = attack ? *attack_due_ : next_due_;
    next_due_ = origin + (appended - origin) / hop_frames_ * hop_frames_ + hop_frames_;
    if (attack) attack_due_.reset();
    analysed_ = appended;
    last_analysis_ = now;
    return true;
  }
  if (now - last_audio_ >= cadence_.stall && now - last_analysis_ >= cadence_.hop) {
    last_analysis_ = now;
    return true;
  }
  return false;
}

void AnalysisSchedule::onset_at(std::uint64_t frame) {
  if (lead_frames_ == 0) return;
  const std::uint64_t due = frame + lead_frames_;
  // Already inside the last analysis.
  if (due <= analysed_) return;
  attack_due_ = due;
}

AnalysisSchedule::Clock::time_point AnalysisSchedule::wake_by() const {
  // Before the input counts as stalled nothing but audio starts an analysis.
  return std::max(last_audio_ + cadence_.stall, last_analysis_ + cadence_.hop);
}

}  // namespace vantro::graph
