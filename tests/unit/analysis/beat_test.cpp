// The beat tracker's stages, each on its own, and the whole on generated
// audio of known tempo.
#include "analysis/beat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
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

// Autocorrelation of a rhythm repeating every `period` lags: hits at the
// given fractions of the period with the given weights, each hit three lags
// wide (a triangle), normalised so lag 0 is the energy.
struct Hit {
  float at, weight;
};
std::vector<float> rhythm_acf(std::size_t period, std::initializer_list<Hit> hits, std::size_t lags = 401) {
  const std::size_t length = period * 40;
  std::vector<float> x(length, 0.0f);
  for (std::size_t start = 0; start < length; start += period) {
    for (const Hit& h : hits) {
      const auto centre = start + static_cast<std::size_t>(std::lround(h.at * static_cast<float>(period)));
      for (int d = -1; d <= 1; ++d) {
        const auto i = static_cast<std::ptrdiff_t>(centre) + d;
        if (i >= 0 && static_cast<std::size_t>(i) < length) x[static_cast<std::size_t>(i)] += h.weight * (d == 0 ? 1.0f : 0.5f);
      }
    }
  }
  std::vector<float> acf(lags, 0.0f);
  for (std::size_t lag = 0; lag < lags; ++lag) {
    for (std::size_t i = lag; i < length; ++i) acf[lag] += x[i] * x[i - lag];
  }
  return acf;
}

TEST(BeatStages, PeakNearFindsARepetitionThatWandersAFewPercent) {
  const auto acf = pulse_acf(50, 401);
  struct Case {
    float lag, peak;
  };
  for (const Case& c : {Case{50.0f, 1.0f}, Case{51.9f, 1.0f},  // 50 is within 4 % of 51.9
                        Case{48.5f, 1.0f}, Case{54.0f, 0.0f},  // 54 is not
                        Case{100.0f, 1.0f}, Case{75.0f, 0.0f},
                        Case{500.0f, 0.0f},                    // beyond the end
                        Case{0.5f, 0.0f}}) {                   // shorter than a lag
    EXPECT_FLOAT_EQ(beat::peak_near(acf, c.lag), c.peak) << c.lag;
  }
  EXPECT_EQ(beat::peak_near(std::vector<float>(401, 0.0f), 50.0f), 0.0f);  // no energy
}

TEST(BeatStages, TatumIsTheFastestRegularSubdivision) {
  struct Case {
    const char* what;
    std::vector<float> acf;
    float min_lag;
    float tatum;
  };
  const float p = 96.0f;  // the period handed in
  const auto sixteenths = rhythm_acf(96, {{0, 1}, {0.25f, 0.15f}, {0.5f, 0.6f}, {0.75f, 0.15f}});
  for (const Case& c : {
           Case{"one hit a period: no subdivision", rhythm_acf(96, {{0, 1}}), 10, p},
           Case{"weaker off-beats: halves", rhythm_acf(96, {{0, 1}, {0.5f, 0.4f}}), 10, p / 2},
           Case{"accented sixteenths: quarters", sixteenths, 10, p / 4},
           Case{"a hit two thirds in: thirds", rhythm_acf(96, {{0, 1}, {2.0f / 3.0f, 0.6f}}), 10, p / 3},
           Case{"quarters shorter than the shortest tatum: halves", sixteenths, 30, p / 2},
           Case{"off-beats too faint to count", rhythm_acf(96, {{0, 1}, {0.5f, 0.02f}}), 10, p},
           // A stray hit three quarters in repeats a quarter period from the
           // next hit, but nothing marks the half: no grid of quarters.
           Case{"a lone stray near a quarter", rhythm_acf(96, {{0, 1}, {0.76f, 0.5f}}), 10, p},
       }) {
    EXPECT_NEAR(beat::tatum(c.acf, p, c.min_lag), c.tatum, 1e-3f) << c.what;
  }
  EXPECT_EQ(beat::tatum(std::vector<float>(401, 0.0f), p, 10.0f), p);  // no energy
}

TEST(BeatStages, TatumSalienceComparesItWithTheSlowerLevels) {
  // Every hit alike: as salient as its multiples.
  EXPECT_NEAR(beat::tatum_salience(rhythm_acf(48, {{0, 1}}), 48.0f), 1.0f, 0.05f);
  // Weaker off-beats at 48: repeats of the stronger hit at 96 stand out.
  const float offbeats = beat::tatum_salience(rhythm_acf(96, {{0, 1}, {0.5f, 0.4f}}), 48.0f);
  EXPECT_GT(offbeats, 0.3f);
  EXPECT_LT(offbeats, beat::kBeatAsTatum);
  // No slower level within the autocorrelation.
  EXPECT_EQ(beat::tatum_salience(rhythm_acf(96, {{0, 1}}, 150), 96.0f), 0.0f);
}

TEST(BeatStages, BeatPeriodIsTheTatumOrItsGroupFoldedIntoRange) {
  // Beat periods between 30 and 100 lags (200 to 60 BPM at 100 lags a second).
  struct Case {
    const char* what;
    std::vector<float> acf;
    float tatum, salience;
    float min_period, max_period;
    float period;
  };
  const auto binary = rhythm_acf(96, {{0, 1}, {0.5f, 0.4f}});
  const auto ternary = rhythm_acf(96, {{0, 1}, {2.0f / 3.0f, 0.6f}});
  for (const Case& c : {
           Case{"a salient tatum is the beat", binary, 48, 0.9f, 30, 100, 48},
           Case{"a weak tatum is half a beat", binary, 48, 0.5f, 30, 100, 96},
           Case{"thirds standing out make three", ternary, 32, 0.5f, 30, 100, 96},
           Case{"too slow: halved", binary, 48, 0.5f, 30, 90, 48},
           Case{"a salient tatum far too fast: doubled twice", binary, 12, 0.9f, 30, 100, 48},
           Case{"two weak tatums too fast: doubled", rhythm_acf(96, {{0, 1}}), 12, 0.5f, 40, 100, 48},
       }) {
    EXPECT_NEAR(beat::beat_period(c.acf, c.tatum, c.salience, c.min_period, c.max_period), c.period, 1e-3f)
        << c.what;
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

// A drum kit, 48 kHz mono: a kick (a falling sine), a snare (noise over a
// tone) and closed hats (differentiated noise), in one of two one-bar
// patterns with hats on the eighths, accented on the beats:
// backbeat: kick on beats 1 and 3, snare on 2 and 4;
// half-time: kick on 1, snare on 3, so kick and snare alternate every two
// beats and only the hats' accents mark the beat.
std::vector<float> kit(double bpm, bool half_time, double seconds = 10.0) {
  const double rate = 48000.0, pi = std::numbers::pi;
  std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  auto add = [&](double at, double length, auto&& sample) {
    const auto first = static_cast<std::size_t>(at * rate);
    for (std::size_t i = first; i < x.size() && i < first + static_cast<std::size_t>(length * rate); ++i) {
      x[i] += static_cast<float>(sample(static_cast<double>(i - first) / rate));
    }
  };
  auto kick = [&](double at) {
    add(at, 0.3, [&](double t) { return 0.9 * std::exp(-t / 0.12) * std::sin(2 * pi * (50 * t + 2.4 * (1 - std::exp(-t / 0.03)))); });
  };
  auto snare = [&](double at) {
    add(at, 0.25, [&](double t) { return (0.45 * noise(gen) + 0.3 * std::sin(2 * pi * 190 * t)) * std::exp(-t / 0.07); });
  };
  auto hat = [&](double at, double gain) {
    float previous = 0.0f;
    add(at, 0.08, [&](double t) {
      const float n = noise(gen);
      const double v = gain * 0.2 * (n - previous) * std::exp(-t / 0.02);
      previous = n;
      return v;
    });
  };
  const double beat = 60.0 / bpm;
  for (double bar = 0.05; bar < seconds; bar += 4 * beat) {
    kick(bar);
    if (half_time) {
      snare(bar + 2 * beat);
    } else {
      snare(bar + beat), kick(bar + 2 * beat), snare(bar + 3 * beat);
    }
    for (int k = 0; k < 8; ++k) hat(bar + k * beat / 2, k % 2 ? 0.5 : 0.9);
  }
  return x;
}

TEST(BeatTracker, KeepsAPatternsMetricalLevelAcrossTheRange) {
  // A tempo prior alone reads the slow end at the hats' eighths and the fast
  // end at the kick-snare pairs: the level must come from the pattern.
  for (const bool half_time : {false, true}) {
    for (const double bpm : {66.0, 120.0, 185.0}) {
      BeatTracker tracker(48000);
      const auto e = feed(tracker, kit(bpm, half_time));
      ASSERT_TRUE(e.steady) << bpm << (half_time ? " half-time" : " backbeat");
      EXPECT_NEAR(e.bpm, bpm, 0.04 * bpm) << (half_time ? "half-time" : "backbeat");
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
