// When an analyzer node analyses: on the buffer that completes the next hop
// of audio, with the clock taking over only while the input is silent.
#include "graph/analysis_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace vantro::graph {
namespace {

using namespace std::chrono_literals;
using Clock = AnalysisSchedule::Clock;
using Time = Clock::duration;

struct Arrival {
  Time at;
  std::uint64_t frames;
  // An attack that begins this many frames into the buffer.
  std::optional<std::uint64_t> attack = std::nullopt;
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
    while (next < arrivals.size() && arrivals[next].at <= now) {
      const Arrival& a = arrivals[next++];
      if (a.attack) s.onset_at(appended + *a.attack);
      appended += a.frames;
    }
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

// 2.5 ms buffers of 110 frames at 44.1 kHz, an attack at the given frame.
std::vector<Arrival> attack_at(std::uint64_t frame) {
  auto arrivals = steady(2500us, 110, 30);
  arrivals[frame / 110].attack = frame % 110;
  return arrivals;
}

TEST(AnalysisSchedule, AnAttackIsAnalysedOnceItsLeadHasArrivedAndTheGridGoesOnFromThere) {
  const AnalysisCadence follows{16ms, 32ms, 10ms};  // a lead of 441 frames
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Started> started;
  };
  const Case cases[] = {
      // Grid points at 706 and 1412; the attack at 800 is due at 1241, which
      // buffer 12 completes; the grid then runs from 1241: 1947, 2653.
      {"an attack between grid points", attack_at(800),
       {{17500us, 770}, {30ms, 1320}, {45ms, 1980}, {62500us, 2750}}},
      // The grid analysis at 770 holds only 70 frames of the attack at 700:
      // the attack's own analysis still comes, once 1141 frames are in.
      {"an attack just before a grid point", attack_at(700),
       {{17500us, 770}, {27500us, 1210}, {42500us, 1870}, {60ms, 2640}, {75ms, 3300}}},
      // The same buffers without an attack: the plain grid.
      {"no attack", steady(2500us, 110, 30), {{17500us, 770}, {32500us, 1430}, {50ms, 2200}, {65ms, 2860}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(follows, 44100, c.arrivals, 75ms), c.started);
  }
  // Without a lead, attacks change nothing.
  EXPECT_EQ(run({}, 44100, attack_at(800), 75ms), run({}, 44100, steady(2500us, 110, 30), 75ms));
  // A buffer longer than the lead holds the attack's frames already: the
  // analysis of that buffer is the attack's, and no extra one comes.
  auto long_buffers = steady(46ms, 2048, 20);
  long_buffers[3].attack = 0;
  EXPECT_EQ(run(follows, 44100, long_buffers, 46ms * 20).size(), 2 * long_buffers.size());
}

TEST(AnalysisSchedule, AttacksKeepAboutOneAnalysisPerHop) {
  // Ten seconds of 2.5 ms buffers with an attack every 100 ms (faster than
  // most music plays them): each adds at most one analysis.
  auto arrivals = steady(2500us, 110, 4000);
  for (std::size_t i = 7; i < arrivals.size(); i += 40) arrivals[i].attack = 50;
  const auto started = run({16ms, 32ms, 10ms}, 44100, arrivals, 10s);
  const std::size_t grid = 4000 * 110 / 706;
  EXPECT_GE(started.size(), grid);
  EXPECT_LE(started.size(), grid + 100);
  for (std::size_t i = 1; i < started.size(); ++i) {
    EXPECT_GT(started[i].at, started[i - 1].at) << "one analysis per buffer at most";
  }
}

}  // namespace
}  // namespace vantro::graph
