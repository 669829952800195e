/*
 * Tests the windowed-sinc FIR design functions, the direct convolve that trims its output, and the
 * block transform convolver FftConvolver. kernel_length turns a transition band into an even tap
 * count. The lowpass is symmetric with a DC gain of 1, the highpass is its spectral inversion, and
 * bandpass_filter combines edges that must be in order. FftConvolver must match convolve to within
 * 1e-9 of the largest direct value for any kernel, input length and block size it accepts.
 */
#include "analysis/fir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "analysis/convolution.hpp"

namespace vantro::analysis {
namespace {

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(KernelLength, IsEvenAndGrowsAsTheTransitionNarrows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double band;
    std::size_t taps;
  };
  // Every finite positive case is the smallest even number at or above 4/band: 0.3 gives 13.3, so
  // 14, and 0.8 gives 5, so 6. Negative, negative zero and NaN bands give 0 taps.
  for (const Case& c : {Case{0.01, 400}, Case{0.3, 14}, Case{0.8, 6}, Case{3.0, 2}, Case{4.0, 2},
                        Case{-0.5, 0}, Case{-0.0, 0}, Case{nan, 0}}) {
    EXPECT_EQ(kernel_length(c.band), c.taps) << c.band;
  }
  // A zero or vanishing band would need an unbounded number of taps, so it throws length_error
  // instead.
  EXPECT_THROW(kernel_length(0.0), std::length_error);
  EXPECT_THROW(kernel_length(1e-300), std::length_error);
  EXPECT_TRUE(lowpass_filter(0.1, -1.0).empty());
}

TEST(LowpassFilter, IsSymmetricWithUnitDcGain) {
  // A band of 0.01 gives 400 taps, so the centre falls between taps 199 and 200.
  const auto h = lowpass_filter(150.0 / 44100.0, 0.01);
  ASSERT_EQ(h.size(), 400u);
  EXPECT_NEAR(sum(h), 1.0, 1e-12);
  for (std::size_t n = 0; n < h.size(); ++n) {
    EXPECT_NEAR(h[n], h[399 - n], 1e-15) << n;
  }
  // Blackman window: the ends are nearly zero, the middle largest.
  EXPECT_LT(std::abs(h[0]), 1e-6);
  // max_element returns the first of the two near-equal middle taps.
  EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 199);
}

TEST(HighpassFilter, IsTheSpectralInversionOfTheLowpass) {
  const auto lp = lowpass_filter(100.0 / 44100.0, 0.01);
  const auto hp = highpass_filter(100.0 / 44100.0, 0.01);
  ASSERT_EQ(hp.size(), 400u);
  EXPECT_NEAR(sum(hp), 0.0, 1e-12);
  // The inversion negates every tap and adds 1 at the centre index 200, which is why the highpass
  // taps sum to 0 (zero DC gain).
  EXPECT_EQ(hp[200], 1.0 - lp[200]);
  EXPECT_EQ(hp[17], -lp[17]);
}

// Gain of a kernel at a normalised frequency.
double gain(const std::vector<double>& h, double f) {
  // Evaluates |sum of h[n] * e^(-2*pi*i*f*n)| directly, with f in cycles per sample.
  std::complex<double> acc = 0.0;
  for (std::size_t n = 0; n < h.size(); ++n) {
    acc += h[n] * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(n));
  }
  return std::abs(acc);
}

TEST(BandpassFilter, PassesItsBandOnly) {
  const auto h = bandpass_filter(100.0 / 44100.0, 150.0 / 44100.0, 0.01);
  ASSERT_EQ(h.size(), 599u);
  // The transition (441 Hz at 44.1 kHz) is wider than the band, so the
  // pass gain stays well below 1, but DC and the kHz range are suppressed.
  const double pass = gain(h, 125.0 / 44100.0);
  // The 125 Hz gain must exceed 0.25, while DC and 1 kHz must each stay below 1% of it.
  EXPECT_GT(pass, 0.25);
  EXPECT_LT(gain(h, 0.0), pass / 100);
  EXPECT_LT(gain(h, 1000.0 / 44100.0), pass / 100);
}

TEST(BandpassFilter, EdgesOutOfOrderAreRejected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN edge fails the low <= high comparison just as reversed edges do, and gives the same
  // message.
  for (auto [low, high] : {std::pair{0.2, 0.1}, {nan, 0.1}, {0.1, nan}}) {
    try {
      bandpass_filter(low, high, 0.01);
      ADD_FAILURE() << low << " " << high;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "assertion failed: low_frequency <= high_frequency");
    }
  }
}

TEST(CutoffFromFrequency, DividesByTheSampleRate) {
  // The cutoff is a normalised frequency: 100 Hz at 44.1 kHz is about 0.00227 cycles per sample.
  EXPECT_EQ(cutoff_from_frequency(44100, 100.0), 100.0 / 44100.0);
}

TEST(Convolve, SlidesTheKernelWithoutReversingIt) {
  const std::vector<double> b{1, 2, 3, 4, 5};
  struct Case {
    std::vector<double> a;
    std::vector<double> out;
  };
  // The cases fit out[k] = sum over j of a[j] * b[k - h + j], with h = size(a) / 2 and b taken as
  // zero outside its range, for k from 0 to size(b) - 2 + h. For example, a = {1, 2, 3} gives
  // out[0] = 2 * 1 + 3 * 2 = 8.
  for (const Case& c : {
           Case{{1}, {1, 2, 3, 4}},                         // h = 0: first L - 1 values
           Case{{0, 1, 0}, {1, 2, 3, 4, 5}},                // h = 1: b itself
           Case{{}, {0, 0, 0, 0}},                          // no kernel: L - 1 zeros
           Case{{1, 10}, {10, 21, 32, 43, 54}},             // a[h] meets b[k], a[0] meets b[k-1]
           Case{{1, 0, 0, 0}, {0, 0, 1, 2, 3, 4}},          // h = 2: starts two before b
           Case{{1, 2, 3}, {8, 14, 20, 26, 14}},            // a[0]b[k-1] + a[1]b[k] + a[2]b[k+1]
       }) {
    EXPECT_EQ(convolve(c.a, b), c.out) << c.a.size();
  }
  // With empty b the length size(b) - 1 + h is clamped at zero: h = 0 and h = 1 give nothing, and
  // h = 2 gives one 0.
  EXPECT_TRUE(convolve(std::vector<double>{1}, std::vector<double>{}).empty());
  EXPECT_EQ(convolve(std::vector<double>{1, 2, 3}, std::vector<double>{}).size(), 0u);
  EXPECT_EQ(convolve(std::vector<double>{1, 2, 3, 4, 5}, std::vector<double>{}),
            (std::vector<double>{0}));
}

std::vector<double> random_values(std::size_t n, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// The tolerance is relative to the largest direct value, and the ASSERT stops this check at its
// first mismatch.
void expect_close(const std::vector<double>& fast, const std::vector<double>& direct) {
  ASSERT_EQ(fast.size(), direct.size());
  double largest = 0.0;
  for (double v : direct) largest = std::max(largest, std::abs(v));
  for (std::size_t i = 0; i < direct.size(); ++i) {
    ASSERT_LE(std::abs(fast[i] - direct[i]), 1e-9 * largest) << "at " << i << " of " << direct.size();
  }
}

TEST(FftConvolver, EqualsTheDirectSumToWithinRounding) {
  // Odd, even, tiny and long kernels against inputs shorter than, as long as
  // and much longer than a block, including an input shorter than the kernel.
  for (std::size_t m : {1, 2, 3, 4, 10, 599}) {
    const auto kernel = random_values(m, static_cast<unsigned>(m));
    FftConvolver fast(kernel, 2048);
    // The lengths include 0, lengths shorter than the 599-tap kernel, 1449 and 1450 on either side
    // of 2048 - 599 + 1, and inputs of several blocks; the seed l + 1 keeps l = 0 from sharing
    // kernel seed 0.
    for (std::size_t l : {0, 1, 2, 5, 600, 1449, 1450, 2048, 5000, 20000}) {
      const auto input = random_values(l, static_cast<unsigned>(l) + 1, 0.0, 1.0);
      expect_close(fast.apply(input), convolve(kernel, input));
    }
  }
}

TEST(FftConvolver, BlockSizeDoesNotChangeTheResult) {
  const auto kernel = bandpass_filter(100.0 / 44100.0, 150.0 / 44100.0, 0.01);
  const auto input = random_values(100000, 5, 0.0, 1.0);
  const auto direct = convolve(kernel, input);
  // Block 0 is accepted along with powers of two from 2048 up, and all must give the same result.
  for (std::size_t block : {0, 2048, 4096, 65536, 262144}) {
    FftConvolver fast(kernel, block);
    expect_close(fast.apply(input), direct);
  }
  EXPECT_THROW(FftConvolver(kernel, 1000), std::invalid_argument);
  // 1024 is rejected for this 599-tap kernel even though it is a power of two.
  EXPECT_THROW(FftConvolver(kernel, 1024), std::invalid_argument);
}

TEST(FftConvolver, EmptyKernelGivesZeros) {
  FftConvolver fast({});
  // The output has size(input) - 1 zeros, the same as convolve gives with no kernel.
  EXPECT_EQ(fast.apply(std::vector<double>{1, 2, 3}), (std::vector<double>{0, 0}));
}

}  // namespace
}  // namespace vantro::analysis
