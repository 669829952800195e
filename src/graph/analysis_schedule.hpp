#pragma once
// When an analyzer node starts its next analysis. Pure: the analysis thread
// feeds it the count of frames appended to the window and the time, and asks
// whether to analyse now or how long it may wait.
//
// Analyses follow the audio, not a free-running timer: one is due each time
// the frames that have arrived cross the next point of a grid spaced one hop
// (about 16 ms of frames) apart, and it starts as soon as the buffer that
// crosses it lands. A timer of its own would run at a random phase to the
// capture buffers and leave each one waiting up to a whole hop before it is
// looked at. On average results still come once per hop of audio; with
// 10 ms buffers and a 16 ms hop they come 10 or 20 ms apart.
//
// A buffer that crosses several grid points (a device with buffers longer
// than a hop, or buffers that arrive in a burst) gives one analysis: the
// window holds the same latest frames either way.
//
// An attack in the input (OnsetWatch) may bring the next analysis forward:
// with `onset_lead` set, an analysis is also due once that much of the
// attack has arrived (unless one on the grid came by then), and the grid
// goes on one hop at a time from there. The bands of a window rise only once
// a sound is well inside it, so an analysis on the grid can come up to a hop
// later than one that waits just long enough; lights and viewers see attacks
// that much sooner, and results still come about once per hop (an attack
// adds at most one analysis, and attacks count at most once per
// OnsetSettings::hold).
//
// When no audio arrives for `stall` (the device went away, the capture
// stalled), analyses go on every hop of wall time over the window as it
// stands, so subscribers keep hearing from the node.
//
// Used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vantro::graph {

struct AnalysisCadence {
  std::chrono::microseconds hop{16'000};
  // Silence of the input after which the hop is kept by the clock.
  std::chrono::microseconds stall{32'000};
  // How much of an attack an analysis waits for; zero: attacks change
  // nothing.
  std::chrono::microseconds onset_lead{0};
};

class AnalysisSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `sample_rate` of the analysed input, in Hz; the grid starts at frame 0
  // and the clock at `start`.
  AnalysisSchedule(AnalysisCadence cadence, std::uint32_t sample_rate, Clock::time_point start);

  // With `appended` frames in the window's history at `now`: true when an
  // analysis should start now, which the schedule then counts as started.
  bool start_now(std::uint64_t appended, Clock::time_point now);
  // An attack begins at frame `frame` of the input.
  void onset_at(std::uint64_t frame);
  bool follows_onsets() const { return lead_frames_ > 0; }

  // The latest time to look again if no frame arrives before then.
  Clock::time_point wake_by() const;

  std::uint64_t hop_frames() const { return hop_frames_; }

 private:
  const AnalysisCadence cadence_;
  const std::uint64_t hop_frames_;
  const std::uint64_t lead_frames_;
  std::uint64_t next_due_;     // grid point the next fresh analysis waits for
  std::uint64_t seen_ = 0;     // frames appended when last looked
  std::uint64_t analysed_ = 0; // frames appended at the last analysis
  std::optional<std::uint64_t> attack_due_;  // frames an attack waits for
  Clock::time_point last_audio_;     // when the count last grew
  Clock::time_point last_analysis_;  // when the last analysis started
};

}  // namespace vantro::graph
