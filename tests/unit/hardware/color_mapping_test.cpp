// From spectral results to colours: the thirds of the bands, the brightness
// curve and the conversion to bytes, including out-of-range values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hardware/color_mapping.hpp"

namespace vantro::hardware {
namespace {

// Returns n bands that all have the value v.
std::vector<float> bands(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(ColorMapping, SpectralCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> low_only(24, 0.0f);
  // Of 24 bands, indices 0 to 7 form the low third.
  for (int i = 0; i < 8; ++i) low_only[i] = 1.0f;
  std::vector<float> graded(24, 0.0f);
  // The third means are 0.5, 0.25 and 0. Since 0.5 * 255 = 127.5, the byte truncates to 127.
  for (int i = 0; i < 24; ++i) graded[i] = i < 8 ? 0.5f : (i < 16 ? 0.25f : 0.0f);
  std::vector<float> one_nan = bands(24, 1.0f);
  // Index 20 lies in the high third, so only the third component goes dark.
  one_nan[20] = nan;
  struct Case {
    const char* name;
    std::vector<float> bands;
    float volume;
    Color expected;
  };
  const std::vector<Case> table = {
      {"full bands at volume 0.8", bands(24, 1.0f), 0.8f, {255, 255, 255}},
      {"volume 0.01 is dark", bands(24, 1.0f), 0.01f, {0, 0, 0}},
      {"low third only", low_only, 0.8f, {255, 0, 0}},
      {"means of the thirds", graded, 0.8f, {127, 63, 0}},
      // Too loud: about 400 per component, held at full brightness.
      {"volume 1.0 saturates", bands(24, 1.0f), 1.0f, {255, 255, 255}},
      {"NaN band darkens its third only", one_nan, 0.8f, {255, 255, 0}},
      {"NaN volume", bands(24, 1.0f), nan, {0, 0, 0}},
      {"negative bands", bands(24, -1.0f), 0.8f, {0, 0, 0}},
      // Band counts that do not split into equal thirds: the last third
      // holds what is there.
      {"four bands", bands(4, 1.0f), 0.8f, {255, 255, 0}},
      {"five bands", {1.0f, 1.0f, 1.0f, 1.0f, 0.5f}, 0.8f, {255, 255, 127}},
      {"no bands", {}, 0.8f, {0, 0, 0}},
  };
  for (const auto& c : table) EXPECT_EQ(spectral_color(c.bands, c.volume), c.expected) << c.name;
}

TEST(ColorMapping, BrightnessCurve) {
  // The four points fit 255 * ((v - 0.01) / 0.79)^2. At 1.0 that is 1.253 squared times 255, about
  // 400.5, which is over full.
  EXPECT_FLOAT_EQ(brightness(0.8f), 255.0f);
  EXPECT_FLOAT_EQ(brightness(0.01f), 0.0f);
  EXPECT_NEAR(brightness(1.0f), 400.5f, 0.1f);
  EXPECT_NEAR(brightness(0.405f), 63.75f, 0.01f);  // half way: a quarter
}

TEST(ColorMapping, ComponentBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  // Byte conversion truncates toward zero and clamps to 0 to 255. Negatives and NaN give 0, and
  // infinity gives 255.
  const std::vector<std::pair<float, int>> table = {
      {0.0f, 0},     {0.99f, 0},    {1.0f, 1},     {254.99f, 254}, {255.0f, 255}, {255.99f, 255},
      {256.0f, 255}, {400.5f, 255}, {1e30f, 255},  {inf, 255},     {-0.5f, 0},    {-1.0f, 0},
      {-300.0f, 0},  {-inf, 0},     {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& [x, b] : table) EXPECT_EQ(component_byte(x), b) << x;
}

TEST(ColorMapping, OnlySpectralResultsGiveColours) {
  proto::audio::analysis::AudioAnalysisResult r;
  // A result with no payload, or with a BPM payload only, gives no colour.
  EXPECT_FALSE(color_for_result(r));
  r.mutable_bpm()->set_bpm(120.0f);
  EXPECT_FALSE(color_for_result(r));
  auto* s = r.mutable_spectral();
  s->set_volume(0.8f);
  s->set_num_bands(24);
  // With the first 16 bands full, the low and middle thirds are lit and the high third is dark.
  for (int i = 0; i < 24; ++i) s->add_bands(i < 16 ? 1.0f : 0.0f);
  EXPECT_EQ(color_for_result(r), (Color{255, 255, 0}));
}

}  // namespace
}  // namespace vantro::hardware
