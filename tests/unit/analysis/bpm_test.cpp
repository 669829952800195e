#include "analysis/bpm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <vector>

#include "analysis/fir.hpp"
#include "bpm_reference.hpp"

namespace vantro::analysis {

// Peaks as {position, amplitude} in failure messages.
void PrintTo(const Peak& peak, std::ostream* os) { *os << "{" << peak.position << ", " << peak.amplitude << "}"; }

namespace {

// Decaying low sine bursts, one per beat, in every channel: the per-frame
// envelope of a 60 Hz sine carries 120 Hz, inside the detection band.
std::vector<float> beat_track(double bpm, std::size_t channels = 2, std::size_t frames = 441000,
                              double amplitude = 0.8, double offset = 0.1, double rate = 44100.0) {
  const double seconds = static_cast<double>(frames) / rate;
  std::vector<double> mono(frames, 0.0);
  for (double start = offset; start < seconds; start += 60.0 / bpm) {
    const auto first = static_cast<std::size_t>(start * rate);
    for (std::size_t i = first; i < frames; ++i) {
      const double t = static_cast<double>(i - first) / rate;
      mono[i] += amplitude * std::exp(-t / 0.05) * std::sin(2.0 * std::numbers::pi * 60.0 * t);
    }
  }
  std::vector<float> x(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) x[f * channels + c] = static_cast<float>(mono[f]);
  }
  return x;
}

BpmDetectionAnalyzerConfig with_rate(std::uint32_t rate) {
  BpmDetectionAnalyzerConfig config;
  config.sample_rate = rate;
  return config;
}

TEST(Quantise, TruncatesTowardZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    std::int16_t q;
  };
  for (const Case& c : {
           Case{0.0, 0}, Case{0.5, 16383}, Case{-0.5, -16383}, Case{1.0 / 32767.5, 1},
           Case{0.9 / 32767.5, 0}, Case{-0.9 / 32767.5, 0}, Case{1.0, 32767},
           Case{-1.0, -32767}, Case{-32768.5 / 32767.5, -32768},
           // Beyond 16 bits the loudest moments saturate instead of vanishing.
           Case{32768.0 / 32767.5, 32767}, Case{1.1, 32767}, Case{-32769.0 / 32767.5, -32768},
           Case{-1.1, -32768}, Case{inf, 32767}, Case{-inf, -32768},
           Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(quantise(c.x), c.q) << c.x;
  }
}

TEST(TempoText, ShortestDecimalForm) {
  EXPECT_EQ(tempo_text(120.0f), "120");
  EXPECT_EQ(tempo_text(91.0f), "91");
  EXPECT_EQ(tempo_text(90.5f), "90.5");
}

TEST(BpmDetectionAnalyzer, SizesFollowTheSampleRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t chunk, window;
  };
  for (const Case& c : {Case{44100, 22050, 441000}, Case{48000, 24000, 480000},
                        Case{22050, 11025, 220500}, Case{3, 1, 30}}) {
    const BpmDetectionAnalyzer analyzer(with_rate(c.rate));
    EXPECT_EQ(analyzer.chunk_size(), c.chunk) << c.rate;
    EXPECT_EQ(analyzer.window_size(), c.window) << c.rate;
  }
  const BpmDetectionAnalyzer analyzer;
  EXPECT_EQ(analyzer.kernel().size(), 599u);
  EXPECT_EQ(analyzer.name(), "BpmDetectionAnalyzer");
}

TEST(BpmDetectionAnalyzer, RejectsConfigurationsItCannotAnalyseWith) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<BpmDetectionAnalyzerConfig> bad;
  for (std::uint32_t rate : {0u, 1u, 71582789u}) bad.push_back(with_rate(rate));
  for (auto [low, high] : {std::pair{150.0, 100.0}, {nan, 150.0}, {100.0, nan}, {100.0, inf}}) {
    BpmDetectionAnalyzerConfig config;
    config.low_frequency = low;
    config.high_frequency = high;
    bad.push_back(config);
  }
  for (double band : {0.0, -0.01, nan, inf}) {
    BpmDetectionAnalyzerConfig config;
    config.transition_band = band;
    bad.push_back(config);
  }
  for (const auto& config : bad) {
    EXPECT_THROW(BpmDetectionAnalyzer{config}, std::invalid_argument)
        << config.sample_rate << " " << config.low_frequency << " " << config.high_frequency
        << " " << config.transition_band;
  }
  EXPECT_NO_THROW(BpmDetectionAnalyzer{with_rate(2)});
  EXPECT_NO_THROW(BpmDetectionAnalyzer{with_rate(71582788)});
}

TEST(DetectPeaks, KeepsTheLouderHalfOfTheChunkPeaksInPositionOrder) {
  const BpmDetectionAnalyzer analyzer(with_rate(8));  // chunks of 4 frames
  struct Case {
    std::vector<std::int16_t> signal;
    std::vector<Peak> peaks;
  };
  for (const Case& c : {
           // Last of equal values wins in a chunk; the partial chunk is not searched.
           Case{{1, 3, 3, 0, 5, 5, 2, 1, 0, 0, 0, 0, 7, 1, 1, 1, 9, 9},
                {{5, 5}, {12, 7}}},
           // Equal amplitudes keep chunk order: the first half of the chunks.
           Case{std::vector<std::int16_t>(16, 0), {{3, 0}, {7, 0}}},
           // Odd count: rounded down.
           Case{{-5, -1, -7, -2, 4, 0, 0, 0, -3, -3, -3, -9}, {{4, 4}}},
           Case{{1, 2, 3, 4, 5, 6, 7}, {}},
           Case{{}, {}},
       }) {
    EXPECT_EQ(analyzer.detect_peaks(c.signal), c.peaks) << c.signal.size();
  }
}

std::vector<Peak> evenly_spaced_peaks(std::size_t count, std::size_t spacing) {
  std::vector<Peak> peaks;
  for (std::size_t i = 0; i < count; ++i) peaks.push_back({i * spacing + 100, 1000});
  return peaks;
}

TEST(FindIntervals, TenPeaksHalfASecondApartVoteForTheirFoldedTempos) {
  const BpmDetectionAnalyzer analyzer;
  const auto groups = analyzer.find_intervals(evenly_spaced_peaks(10, 22050));
  // One, two, four or eight chunks apart fold to 120; three or six to 160;
  // five to 96; seven (17.142857) to 137; nine to 107.
  const std::vector<PeakIntervalGroup> expected{
      {25, 120.0f}, {11, 160.0f}, {5, 96.0f}, {3, 137.0f}, {1, 107.0f}};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(most_common_tempo(groups), 120.0f);
}

TEST(FindIntervals, FoldsIntoNinetyToOneEightyAndRoundsHalvesUp) {
  struct Case {
    std::uint32_t rate;  // numerator = 60 * rate
    std::size_t interval;
    float tempo;
  };
  for (const Case& c : {Case{181, 60, 91.0f},     // 181 halves to 90.5, rounds to 91
                        Case{45, 60, 90.0f},      // 45 doubles to 90 and stays
                        Case{180, 60, 180.0f},    // 180 stays
                        Case{361, 60, 90.0f},     // 180.5 is still above 180: 90.25
                        Case{44100, 22050, 120.0f}, Case{44100, 26460, 100.0f},
                        Case{44100, 441000, 96.0f}}) {  // 6 -> 96
    const BpmDetectionAnalyzer analyzer(with_rate(c.rate));
    const std::vector<Peak> peaks{{10, 5}, {10 + c.interval, 5}};
    const auto groups = analyzer.find_intervals(peaks);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (PeakIntervalGroup{1, c.tempo})) << c.rate << " / " << c.interval;
  }
  const BpmDetectionAnalyzer analyzer;
  EXPECT_TRUE(analyzer.find_intervals(evenly_spaced_peaks(1, 100)).empty());
  EXPECT_TRUE(analyzer.find_intervals({}).empty());
  // Each peak pairs with at most its next nine.
  EXPECT_EQ(analyzer.find_intervals(evenly_spaced_peaks(12, 22050)).size(), 5u);
  std::size_t pairs = 0;
  for (const auto& g : analyzer.find_intervals(evenly_spaced_peaks(12, 22050))) pairs += g.count;
  EXPECT_EQ(pairs, 9u * 3 + 8 + 7 + 6 + 5 + 4 + 3 + 2 + 1);
}

TEST(MostCommonTempo, EqualCountsGoToTheGroupCreatedFirst) {
  const std::vector<PeakIntervalGroup> groups{{1, 120.0f}, {2, 100.0f}, {2, 150.0f}, {1, 90.0f}};
  EXPECT_EQ(most_common_tempo(groups), 100.0f);
  EXPECT_EQ(most_common_tempo({}), std::nullopt);
}

std::vector<float> sine(double frequency, double amplitude, std::size_t channels = 2,
                        std::size_t frames = 441000) {
  std::vector<float> x(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / 44100.0;
    for (std::size_t c = 0; c < channels; ++c) {
      x[f * channels + c] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
    }
  }
  return x;
}

TEST(BpmDetectionAnalyzer, SilentWindowHasNoTempo) {
  BpmDetectionAnalyzer analyzer;
  const std::vector<float> silence(441000 * 2, 0.0f);
  const SampleWindow window(silence, 2);

  const auto quantised = analyzer.quantised_signal(window);
  ASSERT_EQ(quantised.size(), 441298u);
  EXPECT_TRUE(std::all_of(quantised.begin(), quantised.end(), [](auto v) { return v == 0; }));
  // Every chunk's peak is its last frame; the first ten chunks are kept, ten
  // evenly spaced peaks that would vote for 120. None is an onset.
  std::vector<Peak> expected;
  for (std::size_t c = 0; c < 10; ++c) expected.push_back({c * 22050 + 22049, 0});
  EXPECT_EQ(analyzer.detect_peaks(quantised), expected);
  EXPECT_TRUE(analyzer.onsets(expected, quantised, 441000).empty());

  testing::internal::CaptureStdout();
  const auto outcome = analyzer.analyze_samples(window);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the analyzer prints nothing
  EXPECT_EQ(outcome, AnalysisOutcome(AudioAnalysisError{AudioAnalysisError::Kind::Unknown,
                                                        "did not find sufficient matches"}));
}

TEST(BpmDetectionAnalyzer, SteadyTonesHaveNoTempo) {
  // Tones whose envelope has little in the detection band (440 Hz, 1 and
  // 3 kHz) and tones whose envelope is mostly in it (|sin| of 55 or 60 Hz
  // carries 110 or 120 Hz): no onsets either way, whatever the level.
  BpmDetectionAnalyzer analyzer;
  for (double frequency : {440.0, 1000.0, 3000.0, 55.0, 60.0, 100.0}) {
    for (double amplitude : {0.05, 0.5, 1.0}) {
      const auto x = sine(frequency, amplitude);
      const auto tempo = analyzer.detect_tempo(SampleWindow(x, 2));
      EXPECT_TRUE(std::holds_alternative<BpmDetectionError>(tempo))
          << frequency << " Hz at " << amplitude << ": " << std::get<float>(tempo) << " BPM";
    }
  }
}

TEST(BpmDetectionAnalyzer, WindowFilledPartlyAtStartUpGivesTheTempoOfWhatArrived) {
  // The window starts silent and fills from its end; the silent chunks used
  // to outvote two seconds of beats with 120.
  BpmDetectionAnalyzer analyzer;
  for (double bpm : {100.0, 150.0}) {
    for (std::size_t seconds : {2, 4}) {
      const auto beats = beat_track(bpm, 2, seconds * 44100);
      std::vector<float> x(441000 * 2, 0.0f);
      std::copy(beats.begin(), beats.end(), x.end() - static_cast<std::ptrdiff_t>(beats.size()));
      const auto tempo = analyzer.detect_tempo(SampleWindow(x, 2));
      ASSERT_TRUE(std::holds_alternative<float>(tempo)) << bpm << " BPM, " << seconds << " s";
      EXPECT_EQ(std::get<float>(tempo), bpm) << seconds << " s";
    }
  }
}

TEST(BpmDetectionAnalyzer, QuietAndNoisyBeatTracksKeepTheirTempo) {
  BpmDetectionAnalyzer analyzer;
  // 50 dB below full scale.
  auto quiet = beat_track(128, 2, 441000, 0.8 * 0.003);
  EXPECT_EQ(analyzer.detect_tempo(SampleWindow(quiet, 2)), (std::variant<float, BpmDetectionError>(128.0f)));
  // Over a steady low tone a quarter as loud as the beats.
  auto over_tone = beat_track(128);
  const auto tone = sine(60.0, 0.1);
  for (std::size_t i = 0; i < over_tone.size(); ++i) over_tone[i] = 0.5f * over_tone[i] + tone[i];
  EXPECT_EQ(analyzer.detect_tempo(SampleWindow(over_tone, 2)), (std::variant<float, BpmDetectionError>(128.0f)));
}

TEST(Onsets, KeptPeaksMustBeInsideTheFilterReachAboveTheFloorAndStandOut) {
  // Default analyzer: a 599-tap kernel reaches 299 frames either side, so
  // with 44100 frames the inner part is 299 .. 43800.
  const BpmDetectionAnalyzer analyzer;
  constexpr std::size_t frames = 44100;
  struct Case {
    const char* what;
    std::int16_t background;  // |value| everywhere else in the inner part
    Peak peak;
    bool onset;
  };
  for (const Case& c : {
           Case{"inside, silent around", 0, {1000, 4}, true},
           Case{"below the floor", 0, {1000, 3}, false},
           Case{"first inner frame", 0, {299, 50}, true},
           Case{"ringing with the window's start", 0, {298, 5000}, false},
           Case{"last inner frame", 0, {43800, 50}, true},
           Case{"ringing with the window's end", 0, {43801, 5000}, false},
           Case{"stands out 2.5 times", 100, {1000, 255}, true},
           Case{"stands out less", 100, {1000, 249}, false},
           Case{"negative background counts by size", -100, {1000, 249}, false},
       }) {
    std::vector<std::int16_t> signal(frames - 1 + 299, 0);
    std::fill(signal.begin() + 299, signal.begin() + 43801, c.background);
    const std::vector<Peak> kept{c.peak, {20000, 30000}};
    // The kept peaks are part of the signal; the loud one adds about 0.7 to the mean.
    signal[c.peak.position] = c.peak.amplitude;
    signal[20000] = 30000;
    std::vector<Peak> expected;
    if (c.onset) expected.push_back(c.peak);
    expected.push_back({20000, 30000});
    EXPECT_EQ(analyzer.onsets(kept, signal, frames), expected) << c.what;
  }
  // A window shorter than the kernel has no inner part.
  const std::vector<std::int16_t> short_signal(598 - 1 + 299, 100);
  EXPECT_TRUE(analyzer.onsets(std::vector<Peak>{{300, 100}}, short_signal, 598).empty());
}

TEST(BpmDetectionAnalyzer, TooFewChunksFindNoMatches) {
  BpmDetectionAnalyzer analyzer;
  for (std::size_t frames : {0, 1, 22050, 66150}) {
    const auto x = beat_track(120, 2, frames);
    ASSERT_EQ(x.size(), frames * 2);
    testing::internal::CaptureStdout();
    const auto outcome = analyzer.analyze_samples(SampleWindow(x, 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(std::holds_alternative<AudioAnalysisError>(outcome)) << frames;
    const auto& error = std::get<AudioAnalysisError>(outcome);
    EXPECT_EQ(error.text, "did not find sufficient matches");
    EXPECT_EQ(error.debug_text(), "Unknown(\"did not find sufficient matches\")");
  }
  EXPECT_EQ(display_text(BpmDetectionError::NoMatches), "did not find sufficient matches");
  EXPECT_EQ(debug_text(BpmDetectionError::NoMatches), "NoMatches");
}


std::optional<float> direct_tempo(const BpmDetectionAnalyzer& analyzer, const SampleWindow& window) {
  const auto quantised = direct_quantised(analyzer, window);
  return most_common_tempo(analyzer.find_intervals(analyzer.detect_peaks(quantised)));
}

TEST(BpmDetectionAnalyzer, BeatTracksGiveTheirTempo) {
  BpmDetectionAnalyzer analyzer;
  for (double bpm : {96.0, 100.0, 128.0, 140.0, 150.0, 170.0}) {
    for (std::size_t channels : {1, 2}) {
      const auto x = beat_track(bpm, channels);
      const SampleWindow window(x, channels);
      const auto tempo = analyzer.detect_tempo(window);
      ASSERT_TRUE(std::holds_alternative<float>(tempo)) << bpm;
      EXPECT_EQ(std::get<float>(tempo), bpm) << channels << " channels";
      if (channels == 2) {
        EXPECT_EQ(direct_tempo(analyzer, window), bpm);
      }
    }
  }
}

TEST(BpmDetectionAnalyzer, BeatTracksGiveTheirTempoAtTheRateTheyWereMadeAt) {
  // Ten seconds at each rate; the band-pass kernel and the chunks follow it.
  for (std::uint32_t rate : {22050u, 48000u, 96000u}) {
    BpmDetectionAnalyzer analyzer(with_rate(rate));
    ASSERT_EQ(analyzer.window_size(), 10u * rate);
    for (double bpm : {100.0, 128.0, 150.0}) {
      const auto x = beat_track(bpm, 2, analyzer.window_size(), 0.8, 0.1, rate);
      const auto tempo = analyzer.detect_tempo(SampleWindow(x, 2));
      ASSERT_TRUE(std::holds_alternative<float>(tempo)) << bpm << " BPM at " << rate;
      EXPECT_EQ(std::get<float>(tempo), bpm) << rate;
    }
  }
}

TEST(BpmDetectionAnalyzer, FilteredEnvelopeEqualsTheDirectSum) {
  // The transform-based convolution against the direct sum, on a full window
  // of a beat track with noise: within 1e-9 of the largest filtered value.
  const BpmDetectionAnalyzer analyzer;
  auto x = beat_track(128, 1);
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& v : x) v += noise(gen);
  std::vector<double> envelope(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) envelope[i] = std::abs(x[i]);
  const auto direct = convolve(analyzer.kernel(), envelope);
  FftConvolver fast(std::vector<double>(analyzer.kernel().begin(), analyzer.kernel().end()));
  const auto result = fast.apply(envelope);
  ASSERT_EQ(result.size(), 441298u);
  double largest = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    largest = std::max(largest, std::abs(direct[i]));
    worst = std::max(worst, std::abs(result[i] - direct[i]));
  }
  EXPECT_LE(worst, 1e-9 * largest);
  EXPECT_EQ(direct_tempo(analyzer, SampleWindow(x, 1)), 128.0f);
}

TEST(BpmDetectionAnalyzer, InfiniteSamplesStayLocal) {
  // An infinite sample must not spread over a whole transform block: the
  // analysis then takes the direct sum, and the tempo is unchanged.
  BpmDetectionAnalyzer analyzer;
  auto x = beat_track(100, 1);
  x[200000] = std::numeric_limits<float>::infinity();
  const SampleWindow window(x, 1);
  const auto q = analyzer.quantised_signal(window);
  EXPECT_EQ(std::vector<std::int16_t>(q.begin(), q.end()), direct_quantised(analyzer, window));
  EXPECT_EQ(std::get<float>(analyzer.detect_tempo(window)), 100.0f);
}

}  // namespace
}  // namespace vantro::analysis
