/*
 * Tests the mel scale conversions in both forms, linspace, the triangular mel filter bank and the
 * Hamming window. The first argument `true` picks the logarithmic form, and `false` picks the form
 * that is linear below 1000 Hz. The filter bank is checked twice: once as built from its default
 * options, and once as the 24-band bank that SpectralAnalyzer builds. Exact equality is used
 * wherever the float result is fixed by the formula, and tolerances are used elsewhere.
 */
#include "analysis/mel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "analysis/spectral.hpp"
#include "analysis/windows.hpp"

namespace vantro::analysis {
namespace {

TEST(MelScale, KnownPointsOfBothForms) {
  // In the `true` form, 700 Hz maps to 2595·log10(1 + 700/700). Going back, 2595 mel gives 700·(10
  // − 1) = 6300 Hz.
  EXPECT_NEAR(hz_to_mel(700.0f, true), 2595.0 * std::log10(2.0), 1e-3);
  EXPECT_NEAR(mel_to_hz(2595.0f, true), 6300.0, 1e-2);
  // Slaney: linear below 1000 Hz, logarithmic from there on.
  EXPECT_FLOAT_EQ(hz_to_mel(500.0f, false), 7.5f);
  // These are exact float comparisons. 1000 Hz lands one rounding step above 15 mel, and that
  // exact value must map back to exactly 1000 Hz, so the two pieces of the scale meet without a
  // gap.
  EXPECT_EQ(hz_to_mel(1000.0f, false), 15.000001f);
  EXPECT_EQ(mel_to_hz(15.000001f, false), 1000.0f);
  // 6400 Hz lies in the logarithmic part, 27 mel above the value at the 1000 Hz breakpoint.
  EXPECT_NEAR(hz_to_mel(6400.0f, false), 15.0 + 27.0, 1e-4);
  for (float f : {0.0f, 64.0f, 999.0f, 1000.0f, 4000.0f, 12000.0f}) {
    for (bool htk : {true, false}) {
      // The tolerance grows with frequency: 1e-3·(1 + f) allows about 12 Hz of round-trip error at
      // 12000 Hz but only 0.001 Hz at 0 Hz.
      EXPECT_NEAR(mel_to_hz(hz_to_mel(f, htk), htk), f, 1e-3 * (1.0f + f)) << f << htk;
    }
  }
}

TEST(Linspace, EvenlySpacedWithBothEnds) {
  // Five points over [0, 1] are 0.25 apart, and both ends are included.
  EXPECT_EQ(linspace(0.0f, 1.0f, 5), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
  // A count of 1 yields only the start value, and a count of 0 yields an empty vector rather than
  // dividing by zero.
  EXPECT_EQ(linspace(3.0f, 9.0f, 1), (std::vector<float>{3.0f}));
  EXPECT_TRUE(linspace(3.0f, 9.0f, 0).empty());
}

TEST(FilterBank, AbsentOptionsGiveAreaNormalisedSlaneyBands) {
  // With no options given, the bank has 128 bands over 513 bins.
  const FilterBank bank;
  ASSERT_EQ(bank.num_mels(), 128u);
  ASSERT_EQ(bank.num_bins(), 513u);
  ASSERT_EQ(bank.weights().size(), 128u * 513u);
  // The top bin sits at 22050 Hz, half of a 44100 Hz rate.
  EXPECT_EQ(bank.fft_frequencies().back(), 22050.0f);
  EXPECT_NEAR(bank.mel_frequencies().front(), 64.0f, 1e-3);
  EXPECT_NEAR(bank.mel_frequencies().back(), 8000.0f, 1e-1);

  FilterBankOptions plain;
  plain.norm = std::nullopt;
  const FilterBank unscaled(plain);
  const auto f = bank.mel_frequencies();
  for (std::size_t i = 0; i < bank.num_mels(); ++i) {
    // Each band is a triangle of height 1 over the width f[i+2] − f[i], so its area is width/2.
    // Scaling by 2/width gives an area of 1 in Hz units.
    const float scale = 2.0f / (f[i + 2] - f[i]);
    for (std::size_t k = 0; k < bank.num_bins(); ++k) {
      // The normalised weights must be the unnormalised ones times that factor bit for bit, not
      // just approximately.
      ASSERT_EQ(bank.row(i)[k], unscaled.row(i)[k] * scale) << i << " " << k;
    }
  }
  // Wide bands hold an area of about 1 (weight times bin spacing in Hz).
  const auto top = bank.row(127);
  // Bins are 22050/512 ≈ 43.07 Hz apart, so the sum of weights times that spacing approximates the
  // triangle's area.
  const double area = std::accumulate(top.begin(), top.end(), 0.0) * (22050.0 / 512.0);
  EXPECT_NEAR(area, 1.0, 0.01);
}

TEST(FilterBank, SpectralBandsHaveTheirEdgeFrequenciesAndTriangles) {
  const SpectralAnalyzer analyzer;
  const FilterBank& bank = analyzer.filter_bank();
  ASSERT_EQ(bank.num_mels(), 24u);
  ASSERT_EQ(bank.num_bins(), 1025u);
  // There are 26 edges for 24 bands, because band i spans edges i to i+2 and peaks at edge i+1.
  const double edges[26] = {200.0,  300.5,  412.3,  536.5,  674.6,  828.1,  998.8,
                            1188.5, 1399.4, 1633.9, 1894.6, 2184.4, 2506.5, 2864.6,
                            3262.8, 3705.3, 4197.4, 4744.3, 5352.4, 6028.4, 6779.8,
                            7615.2, 8543.9, 9576.3, 10724.1, 12000.0};
  const auto f = bank.mel_frequencies();
  ASSERT_EQ(f.size(), 26u);
  for (std::size_t i = 0; i < 26; ++i) {
    EXPECT_NEAR(f[i], edges[i], 0.05) << i;
  }
  const auto freqs = bank.fft_frequencies();
  for (std::size_t i = 0; i < 24; ++i) {
    const auto row = bank.row(i);
    float total = 0.0f;
    for (std::size_t k = 0; k < row.size(); ++k) {
      total += row[k];
      // A weight is zero at or outside a band's two outer edges and positive strictly between
      // them. No weight exceeds 1, the height of the unnormalised triangle.
      if (freqs[k] <= f[i] || freqs[k] >= f[i + 2]) {
        EXPECT_EQ(row[k], 0.0f) << "band " << i << " bin " << k;
      } else {
        EXPECT_GT(row[k], 0.0f) << "band " << i << " bin " << k;
        EXPECT_LE(row[k], 1.0f);
      }
    }
    EXPECT_GT(total, 0.0f) << i;
  }
  // Band 0 peaks at the bin nearest 300.5 Hz (bins are 21.5 Hz apart).
  const auto row0 = bank.row(0);
  const auto peak = std::max_element(row0.begin(), row0.end()) - row0.begin();
  // The tolerance is half a bin: bins are 22050/1024 ≈ 21.53 Hz apart.
  EXPECT_NEAR(freqs[peak], 300.5, 21.6 / 2);
}

TEST(HammingWindow, EndsAndMiddle) {
  const Window w = hamming_window(2048);
  ASSERT_EQ(w.size, 2048u);
  ASSERT_EQ(w.coefficients.size(), 2048u);
  EXPECT_NEAR(w.coefficients[0], 0.08f, 1e-7f);
  // In 32-bit floats, 0.54f − 0.46f is 0.08000001, and the first coefficient must equal that
  // exactly.
  EXPECT_EQ(w.coefficients[0], 0.54f - 0.46f);  // 0.08000001 in 32 bits
  EXPECT_NEAR(w.coefficients[2047], 0.08f, 1e-6f);
  // With an even length of 2048, the peak falls between samples 1023 and 1024, so both are near 1.
  EXPECT_NEAR(w.coefficients[1023], 1.0f, 1e-6f);
  EXPECT_NEAR(w.coefficients[1024], 1.0f, 1e-6f);
  for (std::size_t n = 0; n < 2048; ++n) {
    // The window is symmetric: each coefficient matches its mirror image from the other end.
    EXPECT_NEAR(w.coefficients[n], w.coefficients[2047 - n], 1e-6f) << n;
  }
}

}  // namespace
}  // namespace vantro::analysis
