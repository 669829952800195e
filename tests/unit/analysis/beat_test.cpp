// The beat tracker's stages, each on its own, and the whole on generated
// audio of known tempo.
#include "analysis/beat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace vantro::analysis {
namespace {

using beat::TempoGroup;

TEST(BeatStages, OnsetStrengthIsTheMeanRiseOfTheBands) {
  struct Case {
    std::vector<float> before, now;
    float strength;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}, {1, 1, 1, 1}, 1.0f},
                        Case{{1, 1, 1, 1}, {0, 0, 0, 0}, 0.0f},    // a fall is no onset
                        Case{{0, 2, 0, 2}, {2, 0, 2, 0}, 1.0f},    // rises count, falls do not cancel them
                        Case{{-3, -3}, {-3, -1}, 1.0f},
                        Case{{}, {}, 0.0f}}) {
    EXPECT_FLOAT_EQ(beat::onset_strength(c.before, c.now), c.strength) << c.now.size();
  }
}

TEST(BeatStages, WhiteningScalesEachBandByItsOwnRecentPeak) {
  struct Case {
    const char* what;
    std::vector<float> peak_before, energy;
    float floor;
    std::vector<float> peak_after, white;
  };
  const float d = 0.5f;  // decay per call
  for (const Case& c : {
           Case{"a rise sets the peak at once", {1, 1}, {4, 1}, 0, {4, 1}, {1, 1}},
           Case{"a fall is measured against the decayed peak", {4, 4}, {1, 3}, 0, {2, 3}, {0.5f, 1}},
           Case{"loud and quiet bands count alike", {0, 0}, {100, 0.01f}, 0, {100, 0.01f}, {1, 1}},
           Case{"a band below the floor stays small", {0, 0}, {1, 0.001f}, 0.1f, {1, 0.1f}, {1, 0.01f}},
           Case{"silence at a zero floor is zero, not NaN", {0}, {0}, 0, {0}, {0}},
       }) {
    auto peak = c.peak_before;
    auto energy = c.energy;
    beat::whiten(energy, peak, d, c.floor);
    for (std::size_t b = 0; b < energy.size(); ++b) {
      EXPECT_FLOAT_EQ(peak[b], c.peak_after[b]) << c.what << ", band " << b;
      EXPECT_FLOAT_EQ(energy[b], c.white[b]) << c.what << ", band " << b;
    }
  }
}

TEST(BeatStages, CompressionKeepsOrderAndSoftensAccents) {
  EXPECT_EQ(beat::compress(0.0f, 10.0f), 0.0f);
  EXPECT_EQ(beat::compress(-1.0f, 10.0f), 0.0f);  // negative energy is none
  EXPECT_FLOAT_EQ(beat::compress(1.0f, 10.0f), std::log(11.0f));
  // Half the level is more than half the value, yet less than all of it.
  const float ratio = beat::compress(0.5f, 10.0f) / beat::compress(1.0f, 10.0f);
  EXPECT_GT(ratio, 0.5f);
  EXPECT_LT(ratio, 0.9f);
}

// Autocorrelation of a pulse every `period` lags, normalised by lag 0.
std::vector<float> pulse_acf(std::size_t period, std::size_t lags, float between = 0.0f) {
  std::vector<float> acf(lags, 0.0f);
  acf[0] = 1.0f;
  for (std::size_t lag = 1; lag < lags; ++lag) {
    acf[lag] = lag % period == 0 ? 1.0f : lag % period == period / 2 ? between : 0.0f;
  }
  return acf;
}

TEST(BeatStages, CombRewardsAPeriodWhoseMultiplesRecur) {
  const auto acf = pulse_acf(50, 401);
  struct Case {
    float period;
    float comb;
  };
  for (const Case& c : {Case{50.0f, 1.0f},      // every multiple is a pulse
                        Case{100.0f, 1.0f},     // so is every multiple of its double
                        Case{25.0f, 0.5f},      // half the multiples of its half
                        Case{37.0f, 0.0f},      // none of an unrelated period
                        Case{49.5f, 0.125f},    // fractional lags interpolate: half of the first
                        Case{0.5f, 0.0f}}) {    // shorter than a lag: no period
    EXPECT_NEAR(beat::comb(acf, c.period), c.comb, 1e-6f) << c.period;
  }
  EXPECT_EQ(beat::comb(std::vector<float>(10, 0.0f), 5.0f), 0.0f);  // no energy
}

TEST(BeatStages, PriorPeaksAtOneTwentyAndFallsByOctaves) {
  EXPECT_FLOAT_EQ(beat::tempo_prior(120.0f), 1.0f);
  // One octave off: exp(-1/2) at one standard deviation.
  const float octave = 1.0f / beat::kPriorOctaves;
  EXPECT_NEAR(beat::tempo_prior(60.0f), std::exp(-0.5f * octave * octave), 1e-6f);
  EXPECT_NEAR(beat::tempo_prior(240.0f), beat::tempo_prior(60.0f), 1e-6f);
  EXPECT_GT(beat::tempo_prior(100.0f), beat::tempo_prior(70.0f));
}

TEST(BeatStages, OctaveDecisionPrefersTheFasterLevelWhenItIsAsStrong) {
  // 6000 lags a minute (100 per second): a period of 50 lags is 120 BPM.
  struct Case {
    std::size_t pulse;  // the pulse's period in lags
    float between;      // acf half way between pulses (a weaker off-beat)
    float start;        // the period handed in
    float chosen;
  };
  for (const Case& c : {Case{50, 0.0f, 100.0f, 50.0f},   // 60 BPM handed in, 120 is as strong
                        Case{50, 0.0f, 50.0f, 50.0f},    // 60 BPM is not faster
                        Case{40, 0.0f, 80.0f, 40.0f},    // 150 BPM over 75
                        Case{100, 0.0f, 100.0f, 100.0f}, // no off-beats: 60 stays
                        Case{100, 0.2f, 100.0f, 100.0f}, // off-beats a fifth as strong: still 60
                        Case{100, 0.4f, 100.0f, 50.0f},  // two fifths as strong: 120
                        Case{40, 0.0f, 60.0f, 40.0f},    // 150 BPM over 100 (two thirds)
                        // 200 BPM as strong as 100: the prior is broad enough
                        // for the faster level to win at the top of the range.
                        Case{30, 0.0f, 60.0f, 30.0f},
                        Case{100, 0.0f, 50.0f, 100.0f}}) {  // a half period without pulses loses
    const auto acf = pulse_acf(c.pulse, 401, c.between);
    EXPECT_FLOAT_EQ(beat::choose_octave(acf, c.start, 30.0f, 100.0f, 6000.0f), c.chosen)
        << c.pulse << " / " << c.start;
  }
}

TEST(BeatStages, RunnerUpIsTheStrongestOtherMetricalLevel) {
  // 6000 lags a minute; a pulse every 50 lags (120 BPM).
  const auto acf = pulse_acf(50, 401);
  // Its double (60 BPM) repeats every pulse; its three halves (80 BPM) only
  // every other; its two thirds (180 BPM) every third: 60 is the rival.
  EXPECT_FLOAT_EQ(beat::runner_up(acf, 50.0f, 30.0f, 100.0f, 6000.0f), 100.0f);
  // With the double out of range, the three halves are next.
  EXPECT_FLOAT_EQ(beat::runner_up(acf, 50.0f, 30.0f, 90.0f, 6000.0f), 75.0f);
  // No energy, no rival.
  EXPECT_EQ(beat::runner_up(std::vector<float>(401, 0.0f), 50.0f, 30.0f, 100.0f, 6000.0f), 0.0f);
}

TEST(BeatStages, VotesMergeWithinFourPercent) {
  struct Case {
    std::vector<TempoGroup> votes;
    std::vector<TempoGroup> groups;
  };
  for (const Case& c : {
           Case{{{120, 1}, {122, 1}, {90, 1}}, {{121, 2}, {90, 1}}},
           Case{{{120, 1}, {125, 1}}, {{120, 1}, {125, 1}}},        // 4.2 % apart: two groups
           Case{{{100, 1}, {150, 3}, {100, 1}}, {{150, 3}, {100, 2}}},  // heaviest first
           Case{{{100, 0}, {130, 1}}, {{130, 1}}},                  // no weight, no vote
           Case{{}, {}},
       }) {
    const auto groups = beat::merge_votes(c.votes);
    ASSERT_EQ(groups.size(), c.groups.size()) << c.votes.size();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_NEAR(groups[i].bpm, c.groups[i].bpm, 1e-3f);
      EXPECT_FLOAT_EQ(groups[i].weight, c.groups[i].weight);
    }
  }
}

TEST(BeatStages, BeatOffsetFindsWhereTheOnsetsLineUp) {
  struct Case {
    std::size_t length, period, last_onset_back;
  };
  for (const Case& c : {Case{400, 50, 0}, Case{400, 50, 17}, Case{400, 37, 36}, Case{100, 60, 5}}) {
    std::vector<float> strength(c.length, 0.1f);
    for (std::size_t back = c.last_onset_back; back < c.length; back += c.period) {
      strength[c.length - 1 - back] = 1.0f;
    }
    EXPECT_EQ(beat::beat_offset(strength, c.period, 4), c.last_onset_back) << c.period;
  }
}

// Kick-like thumps at `bpm` with hats between them, 48 kHz mono.
std::vector<float> drums(double bpm, double seconds, double gain = 1.0, unsigned seed = 1) {
  const double rate = 48000.0;
  std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const double beat = 60.0 / bpm;
  for (double t = 0.05; t < seconds; t += beat / 2) {
    const bool on_beat = std::fmod(t - 0.05 + 1e-9, beat) < beat / 4;
    const auto first = static_cast<std::size_t>(t * rate);
    for (std::size_t i = first; i < x.size() && i < first + 0.2 * rate; ++i) {
      const double u = static_cast<double>(i - first) / rate;
      const double kick = on_beat ? std::exp(-u / 0.1) * std::sin(2 * std::numbers::pi * 60 * u) : 0.0;
      const double hat = (on_beat ? 0.1 : 0.05) * noise(gen) * std::exp(-u / 0.02);
      x[i] += static_cast<float>(gain * (0.8 * kick + hat));
    }
  }
  return x;
}

BeatEstimate feed(BeatTracker& tracker, const std::vector<float>& x, std::size_t piece = 768) {
  BeatEstimate e;
  for (std::size_t f = 0; f < x.size(); f += piece) {
    const std::size_t n = std::min(piece, x.size() - f);
    e = tracker.push(SampleWindow(std::span<const float>(x).subspan(f, n), n, 1));
  }
  return e;
}

TEST(BeatTracker, FindsTheTempoOfDrumsLoudOrQuiet) {
  for (double bpm : {90.0, 120.0, 150.0}) {
    for (double gain : {1.0, 0.01}) {
      BeatTracker tracker(48000);
      const auto e = feed(tracker, drums(bpm, 10.0, gain));
      ASSERT_TRUE(e.steady) << bpm << " at " << gain << ", confidence " << e.confidence;
      // At 90 BPM the off-beat hats make 180 an equally good reading; the
      // tracker takes the faster level when the two come close.
      const bool octave_ok = bpm == 90.0 && std::fabs(e.bpm - 2 * bpm) <= 0.08 * bpm;
      EXPECT_TRUE(std::fabs(e.bpm - bpm) <= 0.04 * bpm || octave_ok) << bpm << ": " << e.bpm;
      EXPECT_GE(e.confidence, BeatTracker::kMinConfidence);
      EXPECT_LE(e.confidence, 1.0f);
      // The newest beat is at most one period back.
      EXPECT_GE(e.since_last_beat, 0.0f);
      EXPECT_LT(e.since_last_beat, 60.0 / e.bpm + 0.05) << bpm;
    }
  }
}

TEST(BeatTracker, DeclinesSilenceAndASteadyChord) {
  std::vector<float> chord(48000 * 10);
  for (std::size_t i = 0; i < chord.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    chord[i] = static_cast<float>(0.2 * (std::sin(2 * std::numbers::pi * 220 * t) +
                                         std::sin(2 * std::numbers::pi * 277 * t)));
  }
  struct Case {
    const char* what;
    std::vector<float> x;
  };
  for (const Case& c : {Case{"silence", std::vector<float>(48000 * 10, 0.0f)},
                        Case{"drums far below the floor", drums(120, 10.0, 1e-5)},
                        Case{"steady chord", chord}}) {
    BeatTracker tracker(48000);
    const auto e = feed(tracker, c.x);
    EXPECT_FALSE(e.steady) << c.what << ": " << e.bpm << " at " << e.confidence;
    EXPECT_EQ(e.bpm, 0.0f) << c.what;
  }
}

TEST(BeatTracker, PiecesOfAnySizeGiveTheSameEstimate) {
  const auto x = drums(128, 6.0);
  BeatTracker whole(48000), small(48000), odd(48000);
  const auto a = feed(whole, x, x.size());
  EXPECT_EQ(feed(small, x, 100), a);
  EXPECT_EQ(feed(odd, x, 4097), a);
}

TEST(BeatTracker, RejectsRatesItCannotTrackAt) {
  for (std::uint32_t rate : {0u, 7999u, 192001u}) {
    EXPECT_THROW(BeatTracker{rate}, std::invalid_argument) << rate;
  }
  EXPECT_EQ(BeatTracker(48000).hop(), 240u);
}

}  // namespace
}  // namespace vantro::analysis
