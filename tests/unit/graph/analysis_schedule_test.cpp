// When an analyzer node analyses: on the buffer that completes the next hop
// of audio, with the clock taking over only while the input is silent.
#include "graph/analysis_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantro::graph {
namespace {

using namespace std::chrono_literals;
using Clock = AnalysisSchedule::Clock;
using Time = Clock::duration;

struct Arrival {
  Time at;
  std::uint64_t frames;
};

struct Started {
  Time at;
  std::uint64_t appended;  // frames in the window's history then
  bool operator==(const Started&) const = default;
};

// Runs the schedule as the analysis thread does: it sleeps until a buffer
// lands or until wake_by(), whichever comes first, and asks again.
std::vector<Started> run(AnalysisCadence cadence, std::uint32_t rate, const std::vector<Arrival>& arrivals,
                         Time until) {
  const Clock::time_point t0{};
  AnalysisSchedule s(cadence, rate, t0);
  std::vector<Started> started;
  std::uint64_t appended = 0;
  std::size_t next = 0;
  Time now{};
  while (now <= until) {
    while (next < arrivals.size() && arrivals[next].at <= now) appended += arrivals[next++].frames;
    if (s.start_now(appended, t0 + now)) {
      started.push_back({now, appended});
      continue;  // the thread asks again right after its analysis
    }
    Time wake = s.wake_by() - t0;
    if (next < arrivals.size()) wake = std::min(wake, arrivals[next].at);
    EXPECT_GT(wake, now) << "the thread would spin";
    if (wake <= now) break;
    now = wake;
  }
  return started;
}

std::vector<Arrival> steady(Time period, std::uint64_t frames, int count, Time first = {}) {
  std::vector<Arrival> out;
  for (int i = 0; i < count; ++i) out.push_back({first + period * (i + 1), frames});
  return out;
}

// The buffers whose arrival carries the frame count over a multiple of `hop`.
std::vector<Started> crossings(const std::vector<Arrival>& arrivals, std::uint64_t hop) {
  std::vector<Started> out;
  std::uint64_t total = 0;
  for (const auto& a : arrivals) {
    const std::uint64_t before = total;
    total += a.frames;
    if (total / hop > before / hop) out.push_back({a.at, total});
  }
  return out;
}

TEST(AnalysisSchedule, StartsOnTheBufferThatCompletesEachHop) {
  struct Case {
    const char* device;
    std::uint32_t rate;
    Time period;
    std::uint64_t frames;
    std::uint64_t hop_frames;  // 16 ms of frames
  };
  const Case cases[] = {
      {"10 ms buffers at 44.1 kHz", 44100, 10ms, 441, 706},
      {"10 ms buffers at 48 kHz", 48000, 10ms, 480, 768},
      {"5 ms buffers at 44.1 kHz", 44100, 5ms, 220, 706},
      {"16 ms buffers at 48 kHz", 48000, 16ms, 768, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const int buffers = static_cast<int>(10s / c.period);  // ten seconds
    const auto arrivals = steady(c.period, c.frames, buffers);
    const auto started = run({}, c.rate, arrivals, 10s);
    EXPECT_EQ(AnalysisSchedule({}, c.rate, {}).hop_frames(), c.hop_frames);
    // Every analysis starts the moment its buffer lands, none in between:
    // a buffer never waits for a timer.
    EXPECT_EQ(started, crossings(arrivals, c.hop_frames));
    // One per hop of audio: about 62.5 a second.
    EXPECT_EQ(started.size(), buffers * c.frames / c.hop_frames);
  }
}

TEST(AnalysisSchedule, ABufferOfSeveralHopsOrABurstGivesOneAnalysis) {
  // 2048-frame buffers every 46 ms: each is analysed when it lands; the
  // input counts as silent in between, so the clock adds one analysis.
  const auto long_buffers = steady(46ms, 2048, 20);
  const auto started = run({}, 44100, long_buffers, 46ms * 20);
  for (const auto& a : long_buffers) {
    EXPECT_NE(std::find_if(started.begin(), started.end(), [&](const Started& s) { return s.at == a.at; }),
              started.end());
  }
  EXPECT_EQ(started.size(), 2 * long_buffers.size());

  // Two 10 ms buffers land together after a hiccup: one analysis for both,
  // and the grid goes on from there.
  const std::vector<Arrival> burst{{10ms, 441}, {40ms, 441}, {40ms, 441}, {50ms, 441}, {60ms, 441}};
  EXPECT_EQ(run({}, 44100, burst, 60ms),
            (std::vector<Started>{{40ms, 1323}, {50ms, 1764}, {60ms, 2205}}));
}

TEST(AnalysisSchedule, TheClockKeepsTheHopOnlyWhileTheInputIsSilent) {
  // No audio at all: the first analysis after the stall time, then one a hop.
  const auto silent = run({}, 44100, {}, 100ms);
  EXPECT_EQ(silent, (std::vector<Started>{{32ms, 0}, {48ms, 0}, {64ms, 0}, {80ms, 0}, {96ms, 0}}));

  // A second of buffers, a second of nothing, then buffers again: the clock
  // fills the gap, and the buffers take over again as soon as they return.
  auto arrivals = steady(10ms, 441, 100);
  const auto back = steady(10ms, 441, 100, 2s);
  arrivals.insert(arrivals.end(), back.begin(), back.end());
  const auto started = run({}, 44100, arrivals, 3s);
  std::vector<Started> in_gap;
  for (const auto& s : started) {
    if (s.at > 1s && s.at <= 2s) in_gap.push_back(s);
  }
  ASSERT_FALSE(in_gap.empty());
  EXPECT_EQ(in_gap.front().at, 1s + 32ms);
  for (std::size_t i = 1; i < in_gap.size(); ++i) EXPECT_EQ(in_gap[i].at - in_gap[i - 1].at, Time(16ms));
  for (const auto& s : started) {
    if (s.at >= 2010ms) {
      EXPECT_EQ(s.at % 10ms, Time{}) << "after the gap every analysis is a buffer's arrival";
    }
  }
  // A longer stall time lets a late buffer go without a clock analysis.
  EXPECT_TRUE(run({16ms, 1h}, 44100, {}, 10s).empty());
}

}  // namespace
}  // namespace vantro::graph
