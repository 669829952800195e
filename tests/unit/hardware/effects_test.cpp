// Effects as tables: inputs (volume, bands, time) in order, and the frame
// each one gives, written as one character a LED.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hardware/color_mapping.hpp"
#include "hardware/effects.hpp"

namespace vantro::hardware::effects {
namespace {

// '.' dark, R G B W the pure colours, '#' anything else lit.
std::string picture(const Frame& f) {
  std::string s;
  for (const Rgb& p : f) {
    if (p == Rgb{0, 0, 0}) s += '.';
    else if (p == Rgb{255, 0, 0}) s += 'R';
    else if (p == Rgb{0, 255, 0}) s += 'G';
    else if (p == Rgb{0, 0, 255}) s += 'B';
    else if (p == Rgb{255, 255, 255}) s += 'W';
    else s += '#';
  }
  return s;
}

// Volumes that give an exact loudness: 0.01 + 0.79 * x.
float vol(float x) { return 0.01f + 0.79f * x; }

// 24 bands: the low, middle and high thirds at the given values.
std::vector<float> thirds(float low, float mid, float high) {
  std::vector<float> b(24);
  for (int i = 0; i < 24; ++i) b[i] = i < 8 ? low : (i < 16 ? mid : high);
  return b;
}

TEST(Effects, ColorIsTheSingleColourOnEveryLed) {
  struct Case {
    std::vector<float> bands;
    float volume;
    std::size_t leds;
  };
  const std::vector<Case> table = {
      {thirds(1, 0, 0), 0.8f, 4}, {thirds(0.5f, 0.25f, 0), 0.8f, 3}, {thirds(1, 1, 1), 0.01f, 2},
      {thirds(1, 1, 1), 0.8f, 0},
  };
  for (const auto& c : table) {
    const Color one = spectral_color(c.bands, c.volume);
    const Frame f = color({c.volume, c.bands}, c.leds);
    ASSERT_EQ(f.size(), c.leds);
    for (const Rgb& p : f) EXPECT_EQ(p, (Rgb{one.c0, one.c1, one.c2}));
  }
}

TEST(Effects, PalettePositions) {
  const Palette rainbow = *palette_named("rainbow");
  const std::vector<std::pair<float, Rgb>> table = {
      {0.0f, {255, 0, 0}},   {0.1f, {255, 128, 0}}, {0.2f, {255, 255, 0}},   {1.0f, {255, 0, 255}},
      {-3.0f, {255, 0, 0}},  {7.0f, {255, 0, 255}}, {std::nanf(""), {255, 0, 0}},
  };
  for (const auto& [x, rgb] : table) EXPECT_EQ(palette_at(rainbow, x), rgb) << x;
  EXPECT_FALSE(palette_named("plaid"));
  EXPECT_EQ(palette_at(Palette{}, 0.5f), (Rgb{0, 0, 0}));
  EXPECT_EQ(palette_at(Palette{{{1, 2, 3}}}, 0.5f), (Rgb{1, 2, 3}));
}

TEST(Effects, SpectrumSpreadsTheBandsAlongTheStrip) {
  const Palette white{{{255, 255, 255}, {255, 255, 255}}};
  const std::vector<float> four = {1.0f, 0.6f, 0.0f, 0.2f};
  struct Case {
    const char* name;
    bool mirror;
    float volume;
    std::vector<float> bands;
    std::vector<std::uint8_t> levels;  // grey level of each LED
  };
  const std::vector<Case> table = {
      {"low bands first", false, vol(1), four, {255, 255, 153, 153, 0, 0, 51, 51}},
      {"mirrored: low bands in the centre", true, vol(1), four, {51, 0, 153, 255, 255, 153, 0, 51}},
      {"quieter", false, vol(0.4f), four, {102, 102, 61, 61, 0, 0, 20, 20}},
      {"silence is dark", false, 0.01f, four, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"no bands", false, vol(1), {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"out-of-range bands", false, vol(1), {2.0f, -1.0f, std::nanf(""), 1.0f}, {255, 255, 0, 0, 0, 0, 255, 255}},
  };
  for (const auto& c : table) {
    const Frame f = spectrum({white, c.mirror}, {c.volume, c.bands}, 8);
    ASSERT_EQ(f.size(), 8u) << c.name;
    std::vector<std::uint8_t> got;
    for (const Rgb& p : f) got.push_back(p.r);
    EXPECT_EQ(got, c.levels) << c.name;
  }
  // Palette colour follows the position: low bands red, high bands magenta.
  const Frame f = spectrum({}, {vol(1), thirds(1, 1, 1)}, 24);
  EXPECT_EQ(f.front(), (Rgb{255, 27, 0}));
  EXPECT_EQ(f.back(), (Rgb{228, 0, 255}));
}

TEST(Effects, LevelMeterHoldsItsPeakThenLetsItFall) {
  const LevelOptions o{.hold_s = 1.0, .fall_per_s = 0.5};
  struct Step {
    double t;
    float loud;
    const char* frame;
  };
  const std::vector<Step> steps = {
      {0.0, 0.5f, "#####....."},
      {0.5, 0.3f, "###.W....."},  // held at 5
      {1.0, 0.3f, "###.W....."},  // still held: the hold ends at 1.0
      {1.2, 0.3f, "###W......"},  // falling: 0.5 - 0.1
      {1.6, 0.3f, "###......."},  // fallen below the level: the level is the new peak
      {1.7, 0.0f, "..W......."},
      {1.8, 1.0f, "##########"},  // full, the peak with it
  };
  LevelState s;
  for (const auto& st : steps) {
    EXPECT_EQ(picture(level(o, s, {vol(st.loud), {}}, st.t, 10)), st.frame) << "t=" << st.t;
  }
}

TEST(Effects, PulseFlashesOnLowBandOnsetsAndDecays) {
  const PulseOptions o{};  // white, decay 0.25 s, threshold 1.5, min energy 0.05, gap 0.1 s
  const auto bass = thirds(1, 0, 0);
  const auto treble = thirds(0, 0, 1);
  struct Step {
    double t;
    float volume;
    std::vector<float> bands;
    std::uint8_t grey;
  };
  const std::vector<Step> steps = {
      {0.0, 0.01f, bass, 0},      {0.1, 0.01f, bass, 0},
      {0.2, 0.8f, treble, 0},     // loud, but not in the low bands
      {0.3, vol(0.04f), bass, 0}, // an onset below the minimum energy
      {0.4, 0.8f, bass, 255},     // onset
      {0.45, 0.8f, bass, 209},    // too soon for another: exp(-0.05 / 0.25)
      {0.65, 0.01f, bass, 94},    // exp(-1)
      {0.9, 0.01f, bass, 35},     // exp(-2)
      {2.0, 0.8f, bass, 255},     // the next beat after a quiet spell
  };
  PulseState s;
  for (const auto& st : steps) {
    const Frame f = pulse(o, s, {st.volume, st.bands}, st.t, 3);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], (Rgb{st.grey, st.grey, st.grey})) << "t=" << st.t;
    EXPECT_EQ(f[2], f[0]);
  }
  // Bass that stays loud is no onset: the flash fades while it lasts.
  std::uint8_t last = 255;
  for (int i = 1; i <= 180; ++i) last = pulse(o, s, {0.8f, bass}, 2.0 + i / 60.0, 1)[0].r;
  EXPECT_LT(last, 10);
}

TEST(Effects, BeatPulseFlashesOnTrackedBeatsAndDecaysOverThePeriod) {
  const PulseOptions o{};  // white, decay 0.25 s
  struct Step {
    const char* what;
    double t;
    Beat beat;
    std::uint8_t grey;
  };
  const std::vector<Step> steps = {
      {"no steady beat yet: dark", 0.0, {false, 0, 0}, 0},
      {"a beat now", 1.0, {true, 120, 0.0f}, 255},
      // 120 BPM: a period of 0.5 s, so a quarter of it (0.125 s) is the fade.
      {"fading", 1.1, {true, 120, 0.1f}, 115},
      {"the phase re-estimated by 20 ms: the same beat", 1.2, {true, 120, 0.18f}, 51},
      {"the next beat", 1.5, {true, 120, 0.0f}, 255},
      // The tracker has not heard the beat due at 2.0 yet: it flashes anyway.
      {"a beat due before the tracker hears it", 2.01, {true, 120, 0.49f}, 235},
      {"heard 10 ms late: the same beat", 2.03, {true, 120, 0.02f}, 201},
      {"down to 60 BPM: the fade is the options' 0.25 s", 2.08, {true, 60, 0.07f}, 185},
      {"the tracker declines: the flash fades out", 2.33, {false, 0, 0}, 68},
      {"and no new one starts", 3.1, {false, 0, 0}, 3},
      {"back at 200 BPM mid-beat: no full flash", 3.5, {true, 200, 0.1f}, 67},
      {"its next beat, due", 3.7, {true, 200, 0.29f}, 255},
      {"nearly dark before the one after", 3.95, {true, 200, 0.25f}, 9},
      {"a time since beyond the period is the period", 3.99, {true, 200, 5.0f}, 5},
  };
  PulseState s;
  for (const auto& st : steps) {
    const Frame f = beat_pulse(o, s, st.beat, st.t, 4);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], (Rgb{st.grey, st.grey, st.grey})) << st.what;
    EXPECT_EQ(f[3], f[0]) << st.what;
  }
  // Nonsense from the tracker starts no flash and breaks nothing.
  PulseState fresh;
  for (const Beat& b : {Beat{true, 0, 0}, Beat{true, NAN, 0}, Beat{true, -120, 0}}) {
    EXPECT_EQ(picture(beat_pulse(o, fresh, b, 1.0, 2)), "..");
  }
  EXPECT_EQ(picture(beat_pulse(o, fresh, {true, 120, NAN}, 1.0, 2)), "WW");

  // Only the pulse follows beats; the others show nothing from one.
  for (const char* name : {"color", "spectrum", "level", "pulse", "scroll"}) {
    Effect e(*effect_named(name), 3);
    EXPECT_EQ(e.follows_beats(), std::string(name) == "pulse") << name;
    EXPECT_EQ(picture(e.render_beat({true, 120, 0.0f}, 1.0)), e.follows_beats() ? "WWW" : "...") << name;
  }
}

TEST(Effects, ScrollMovesTheCurrentColourAlong) {
  const auto red = thirds(1, 0, 0);
  const auto green = thirds(0, 1, 0);
  struct Step {
    double t;
    std::vector<float> bands;
    const char* frame;
  };
  const std::vector<Step> steps = {
      {0.0, red, "R...."},
      {0.125, green, "GR..."},   // 8 LEDs a second: one step
      {0.1875, red, "GR..."},    // half a step is carried
      {0.25, red, "RGR.."},
      {0.625, green, "GGGRG"},   // three steps
      {0.625, red, "GGGRG"},     // no time passed
      {100.0, red, "RRRRR"},   // a long gap fills the strip, no more
  };
  ScrollState fwd, rev;
  for (const auto& st : steps) {
    const Frame f = scroll({8.0, false}, fwd, {0.8f, st.bands}, st.t, 5);
    EXPECT_EQ(picture(f), st.frame) << "t=" << st.t;
    std::string reversed(st.frame);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(picture(scroll({8.0, true}, rev, {0.8f, st.bands}, st.t, 5)), reversed) << "t=" << st.t;
  }
  ScrollState none;
  EXPECT_TRUE(scroll({}, none, {0.8f, red}, 0.0, 0).empty());
}

TEST(Effects, ByNameWithState) {
  for (const char* name : {"color", "spectrum", "level", "pulse", "scroll"}) {
    auto options = effect_named(name);
    ASSERT_TRUE(options) << name;
    Effect e(*options, 7);
    EXPECT_EQ(e.name(), name);
    const auto bands = thirds(1, 1, 1);
    EXPECT_EQ(e.render({0.8f, bands}, 0.0).size(), 7u) << name;
    EXPECT_EQ(e.render({0.8f, bands}, 0.5).size(), 7u) << name;
  }
  EXPECT_FALSE(effect_named("strobe"));
  EXPECT_FALSE(effect_named(""));
  // The state lives in the effect: a scroll keeps what entered before.
  Effect scrolling(ScrollOptions{8.0, false}, 3);
  scrolling.render({0.8f, thirds(1, 0, 0)}, 0.0);
  EXPECT_EQ(picture(scrolling.render({0.8f, thirds(0, 1, 0)}, 0.125)), "GR.");
}

}  // namespace
}  // namespace vantro::hardware::effects
