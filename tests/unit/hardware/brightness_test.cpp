// Brightness cap, power budget, gamma, automatic gain and the delay line.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "hardware/brightness.hpp"
#include "hardware/color_mapping.hpp"

namespace vantro::hardware {
namespace {

using namespace std::chrono_literals;

TEST(Brightness, LimitsScaleTheWholeFrame) {
  const Frame white10(10, Rgb{255, 255, 255});  // 10 LEDs * 3 * 20 mA = 600 mA
  struct Case {
    const char* name;
    Frame in;
    BrightnessLimits limits;
    Frame out;
  };
  const std::vector<Case> table = {
      {"off by default", {{255, 128, 7}}, {}, {{255, 128, 7}}},
      {"cap at 128", {{255, 128, 0}}, {.max_brightness = 128}, {{128, 64, 0}}},
      {"cap at 0", {{255, 128, 9}}, {.max_brightness = 0}, {{0, 0, 0}}},
      {"within budget", white10, {.budget_milliamps = 600}, white10},
      {"half the budget", white10, {.budget_milliamps = 300}, Frame(10, Rgb{127, 127, 127})},
      {"budget keeps the hue", {{200, 100, 50}}, {.budget_milliamps = 20, .milliamps_per_channel = 15.0f},
       {{194, 97, 48}}},  // 20.6 mA scaled by 0.971 and rounded down
      {"cap first, then budget", white10, {.max_brightness = 128, .budget_milliamps = 150},
       Frame(10, Rgb{63, 63, 63})},
  };
  for (const auto& c : table) {
    Frame f = c.in;
    apply_limits(f, c.limits);
    EXPECT_EQ(f, c.out) << c.name;
  }
}

TEST(Brightness, BudgetHoldsForAnyFrameAndNeverClipsAChannelAlone) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    Frame f(1 + round % 50);
    for (Rgb& p : f) p = {static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
                          static_cast<std::uint8_t>(byte(rng))};
    const BrightnessLimits limits{.budget_milliamps = static_cast<std::uint32_t>(1 + round * 3),
                                  .milliamps_per_channel = 18.5f};
    Frame g = f;
    apply_limits(g, limits);
    EXPECT_LE(frame_milliamps(g, 18.5f), limits.budget_milliamps + 1e-9);
    const double k = std::min(1.0, limits.budget_milliamps / frame_milliamps(f, 18.5f));
    for (std::size_t i = 0; i < f.size(); ++i) {
      // One factor for every channel: each is within one step of v * k.
      for (auto [a, b] : {std::pair{f[i].r, g[i].r}, {f[i].g, g[i].g}, {f[i].b, g[i].b}}) {
        EXPECT_LE(b, a);
        EXPECT_NEAR(b, a * k, 1.0);
      }
    }
  }
}

TEST(Brightness, GammaTable) {
  const Gamma identity(1.0f);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(identity(static_cast<std::uint8_t>(v)), v);
  const Gamma g(2.2f);
  const std::vector<std::pair<int, int>> table = {{0, 0}, {1, 0}, {64, 12}, {128, 56}, {254, 253}, {255, 255}};
  for (auto [in, out] : table) EXPECT_EQ(g(static_cast<std::uint8_t>(in)), out) << in;
  Frame f = {{128, 64, 255}};
  g.apply(f);
  EXPECT_EQ(f[0], (Rgb{56, 12, 255}));
  for (float bad : {0.0f, -1.0f, 0.09f, 5.1f, std::nanf("")}) {
    EXPECT_THROW(Gamma{bad}, std::invalid_argument) << bad;
  }
}

// The colour the single-colour mapping gives full bands at this volume.
int lit(float volume) { return spectral_color(std::vector<float>(24, 1.0f), volume).c0; }

TEST(Brightness, AutoGainLightsQuietInputAndKeepsSilenceDark) {
  struct Step {
    double t;
    float volume;
    int component;  // of full bands at the gained volume
  };
  // Without gain a peak of 0.1 gives at most 20 (and 0.05 gives 0.6).
  ASSERT_LT(lit(0.1f), 21);
  const std::vector<Step> steps = {
      {0.0, 0.0f, 0},      // silence
      {0.1, 0.004f, 0},    // below the noise floor
      {0.2, 0.1f, 255},    // quiet music lights fully
      {0.3, 0.05f, 58},    // half its peak: about (0.045/0.095)^2 of full
      {1.0, 1.0f, 255},    // a loud moment raises the peak
      {1.1, 0.1f, 2},      // quiet music is dim just after
      {51.0, 0.1f, 255},   // and full again once the peak has decayed
      {52.0, 0.0f, 0},     // silence stays dark
  };
  AutoGain gain;
  for (const auto& s : steps) EXPECT_EQ(lit(gain.apply(s.volume, s.t)), s.component) << "t=" << s.t;

  // Hum just above the floor, for minutes, stays dim: the peak never falls
  // below 0.02, so 0.01 is a third of the range, a ninth of full.
  AutoGain hum;
  int last = -1;
  for (int i = 0; i <= 300; ++i) last = lit(hum.apply(0.01f, i));
  EXPECT_EQ(last, 28);

  for (const AutoGainOptions bad : {AutoGainOptions{.noise_floor = -0.1f}, AutoGainOptions{.min_peak = 0.005f},
                                    AutoGainOptions{.half_life_s = 0.0}}) {
    EXPECT_THROW(AutoGain{bad}, std::invalid_argument);
  }
}

TEST(Brightness, DelayLineHoldsFramesBack) {
  const DelayLine::Clock::time_point t0{};
  const Frame a = {{1, 0, 0}}, b = {{2, 0, 0}}, c = {{3, 0, 0}};

  DelayLine none(0ms);
  none.push(t0, a);
  EXPECT_EQ(none.take_due(t0), std::vector<Frame>{a});

  DelayLine d(100ms);
  d.push(t0, a);
  d.push(t0 + 16ms, b);
  d.push(t0 + 32ms, c);
  EXPECT_EQ(d.next_due(), t0 + 100ms);
  EXPECT_TRUE(d.take_due(t0 + 99ms).empty());
  EXPECT_EQ(d.take_due(t0 + 100ms), std::vector<Frame>{a});
  EXPECT_EQ(d.take_due(t0 + 140ms), (std::vector<Frame>{b, c}));
  EXPECT_FALSE(d.next_due());

  DelayLine full(2000ms);
  for (std::size_t i = 0; i < DelayLine::capacity + 2; ++i) {
    full.push(t0 + std::chrono::milliseconds(i), {{static_cast<std::uint8_t>(i), 0, 0}});
  }
  EXPECT_EQ(full.size(), DelayLine::capacity);
  EXPECT_EQ(full.take_due(t0 + 2002ms).front()[0].r, 2) << "the oldest two were dropped";

  for (auto bad : {-1ms, 2001ms}) EXPECT_THROW(DelayLine{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace vantro::hardware
