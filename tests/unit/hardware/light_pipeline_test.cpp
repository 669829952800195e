// The whole chain from an analysis result to a frame: with nothing switched
// on it is the single-colour mapping on every LED; each setting changes the
// frame in its place in the chain.
#include <gtest/gtest.h>

#include <vector>

#include "hardware/color_mapping.hpp"
#include "hardware/light_pipeline.hpp"

namespace vantro::hardware {
namespace {

using namespace std::chrono_literals;

// Returns 24 bands in three blocks of eight: indices 0 to 7 get low, 8 to 15 mid and 16 to 23
// high, so thirds(1, 0.5f, 0) is eight 1s, eight 0.5s and eight 0s.
std::vector<float> thirds(float low, float mid, float high) {
  std::vector<float> b(24);
  for (int i = 0; i < 24; ++i) b[i] = i < 8 ? low : (i < 16 ? mid : high);
  return b;
}

TEST(LightPipeline, DefaultsKeepTheSingleColourMapping) {
  struct Input {
    std::vector<float> bands;
    float volume;
  };
  // Edge inputs must pass through unchanged as well: near-silent and full volume, an empty band
  // list, and a list of four bands instead of 24.
  const std::vector<Input> inputs = {
      {thirds(1, 1, 1), 0.8f},  {thirds(1, 0, 0), 0.8f},        {thirds(0.5f, 0.25f, 0), 0.6f},
      {thirds(1, 1, 1), 0.01f}, {thirds(1, 1, 1), 1.0f},         {thirds(0.3f, 0.9f, 0.1f), 0.1f},
      {{}, 0.8f},               {{1.0f, 1.0f, 1.0f, 0.5f}, 0.7f},
  };
  LightPipeline p(std::monostate{}, 5);
  for (const auto& in : inputs) {
    const Color c = spectral_color(in.bands, in.volume);
    // The expected frame copies spectral_color's three channels to all five LEDs; the extra
    // parentheses stop the brace list's commas from splitting the macro's arguments.
    EXPECT_EQ(p.render(in.volume, in.bands, 0.0), Frame(5, (Rgb{c.c0, c.c1, c.c2})));
  }
}

TEST(LightPipeline, EachSettingInItsPlace) {
  const auto full = thirds(1, 0.5f, 0);  // (255, 127, 0) at volume 0.8
  struct Case {
    const char* name;
    Shaping shaping;
    float volume;
    Rgb pixel;
  };
  // Worked rows: gamma 2 turns 127 into 255 * (127 / 255)^2 = 63.25, kept as 63. The cap of 100
  // scales each channel by 100 / 255 rather than clipping it, so 127 becomes 49.8, kept as 49.
  const std::vector<Case> table = {
      {"nothing on", {}, 0.8f, {255, 127, 0}},
      {"quiet input without gain", {}, 0.1f, {3, 1, 0}},
      {"quiet input with gain", {.auto_gain = AutoGainOptions{}}, 0.1f, {255, 127, 0}},
      {"gamma", {.gamma = 2.0f}, 0.8f, {255, 63, 0}},
      {"cap", {.limits = {.max_brightness = 100}}, 0.8f, {100, 49, 0}},
      // Ten LEDs at 20 mA a channel at full: the budget counts what gamma
      // left, 10 * (255 + 63) / 255 * 20 = 249 mA, scaled to 100 mA.
      {"gamma, then the budget", {.gamma = 2.0f, .limits = {.budget_milliamps = 100}}, 0.8f, {102, 25, 0}},
  };
  for (const auto& c : table) {
    LightPipeline p(std::monostate{}, 10, c.shaping);
    const Frame f = p.render(c.volume, full, 0.0);
    EXPECT_EQ(f, Frame(10, c.pixel)) << c.name;
    // With no budget set the bound is 1e9, so only the budget row is really checked here: 10 *
    // (102 + 25) / 255 * 20 = 99.6 mA, which is under 100.
    EXPECT_LE(frame_milliamps(f, 20.0f), c.shaping.limits.budget_milliamps ? c.shaping.limits.budget_milliamps : 1e9)
        << c.name;
  }
}

TEST(LightPipeline, ResultsAndRefusals) {
  LightPipeline p(effects::SpectrumOptions{}, 24);
  proto::audio::analysis::AudioAnalysisResult tempo;
  tempo.mutable_bpm();
  // A result that holds only a tempo yields no frame for the spectrum effect.
  EXPECT_FALSE(p.render(tempo, 0.0));
  proto::audio::analysis::AudioAnalysisResult spectral;
  spectral.mutable_spectral()->set_volume(0.8f);
  for (float b : thirds(1, 1, 1)) spectral.mutable_spectral()->add_bands(b);
  const auto f = p.render(spectral, 0.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 24u);
  EXPECT_EQ(f->front(), (Rgb{255, 27, 0}));

  // Construction rejects a gamma of 0, a negative half-life and delays outside 0 to 2000 ms; 2000
  // ms itself is accepted, so the range is inclusive.
  EXPECT_THROW(LightPipeline(std::monostate{}, 1, {.gamma = 0.0f}), std::invalid_argument);
  EXPECT_THROW(LightPipeline(std::monostate{}, 1, {.auto_gain = AutoGainOptions{.half_life_s = -1}}),
               std::invalid_argument);
  for (auto bad : {-1ms, 2001ms}) {
    EXPECT_THROW(LightPipeline(std::monostate{}, 1, {.delay = bad}), std::invalid_argument);
  }
  EXPECT_NO_THROW(LightPipeline(std::monostate{}, 1, {.delay = 2000ms}));
}

TEST(LightPipeline, BeatResultsDriveThePulseOnly) {
  proto::audio::analysis::AudioAnalysisResult beat;
  beat.mutable_beat()->set_steady(true);
  beat.mutable_beat()->set_bpm(120);
  beat.mutable_beat()->set_confidence(0.8f);
  beat.mutable_beat()->set_since_last_beat(0.0f);
  // The cap applies to the flash; automatic gain has no volume to work on.
  LightPipeline pulse(effects::PulseOptions{}, 6, {.auto_gain = AutoGainOptions{}, .limits = {.max_brightness = 100}});
  EXPECT_TRUE(pulse.follows_beats());
  // A steady, confident beat that has just happened flashes full white, and the cap brings it to
  // 100 on each channel.
  EXPECT_EQ(pulse.render(beat, 1.0), Frame(6, (Rgb{100, 100, 100})));
  proto::audio::analysis::AudioAnalysisResult declined;
  declined.mutable_beat()->set_confidence(0.1f);
  const auto faded = pulse.render(declined, 1.125);  // one time constant: 94 (255 / e), capped
  ASSERT_TRUE(faded);
  // The faded level also goes through the cap: 94 * 100 / 255 = 36.9, kept as 36. A low-confidence
  // beat result still yields a frame for the pulse.
  EXPECT_EQ(faded->front(), (Rgb{36, 36, 36}));

  // The colour and spectrum effects neither follow beats nor produce frames from a beat result.
  for (auto options : {effects::Effect::Options{std::monostate{}}, effects::Effect::Options{effects::SpectrumOptions{}}}) {
    LightPipeline p(options, 6);
    EXPECT_FALSE(p.follows_beats());
    EXPECT_FALSE(p.render(beat, 1.0));
  }
}

}  // namespace
}  // namespace vantro::hardware
