#include "graph/analysis_schedule.hpp"

#include <algorithm>

namespace vantro::graph {

AnalysisSchedule::AnalysisSchedule(AnalysisCadence cadence, std::uint32_t sample_rate, Clock::time_point start)
    : cadence_(cadence),
      hop_frames_(std::max<std::uint64_t>(
          1, (static_cast<std::uint64_t>(sample_rate) * static_cast<std::uint64_t>(cadence.hop.count()) + 500'000) /
                 1'000'000)),
      next_due_(hop_frames_),
      last_audio_(start),
      last_analysis_(start) {}

bool AnalysisSchedule::start_now(std::uint64_t appended, Clock::time_point now) {
  if (appended != seen_) {
    seen_ = appended;
    last_audio_ = now;
  }
  if (appended >= next_due_) {
    // The next grid point beyond what has arrived: a burst that crossed
    // several is analysed once.
    next_due_ = (appended / hop_frames_ + 1) * hop_frames_;
    last_analysis_ = now;
    return true;
  }
  if (now - last_audio_ >= cadence_.stall && now - last_analysis_ >= cadence_.hop) {
    last_analysis_ = now;
    return true;
  }
  return false;
}

AnalysisSchedule::Clock::time_point AnalysisSchedule::wake_by() const {
  // Before the input counts as stalled nothing but audio starts an analysis.
  return std::max(last_audio_ + cadence_.stall, last_analysis_ + cadence_.hop);
}

}  // namespace vantro::graph
