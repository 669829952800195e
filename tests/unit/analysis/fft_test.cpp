/*
 * Checks the real-input spectrum routine and the reusable RealFft object against the defining DFT
 * sum and a few hand-worked cases. real_spectrum returns either the n/2 + 1 complex bins or an
 * FFTError naming the rejected length, and spectrum_of unwraps the first. With RealFft the caller
 * fills input(), then calls execute(); the input stays as written, so it can be read back or
 * reused. The last test builds the spectral and tempo analyzers on six threads at once while each
 * runs transforms of every size, and requires bit-identical bins from all of them.
 */
#include "analysis/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"

namespace vantro::analysis {
namespace {

// Seeded so that each length always gets the same signal, uniform in [-1, 1).
std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

// A failed transform is recorded without stopping the test, but std::get<0> then throws
// std::bad_variant_access, so the test still ends at that point.
std::vector<std::complex<float>> spectrum_of(std::span<const float> x) {
  auto result = real_spectrum(x);
  EXPECT_TRUE(std::holds_alternative<std::vector<std::complex<float>>>(result));
  return std::get<0>(std::move(result));
}

TEST(RealSpectrum, UnsupportedLengthsFailWithTheirLengthInTheMessage) {
  // 0 and 1 fall below the range, 3, 6, 1000 and 3000 are not powers of two, and 8192 is above
  // 4096.
  for (std::size_t n : {0, 1, 3, 6, 1000, 3000, 8192}) {
    const std::vector<float> x(n, 0.5f);
    auto result = real_spectrum(x);
    ASSERT_TRUE(std::holds_alternative<FFTError>(result)) << n;
    const auto& error = std::get<FFTError>(result);
    const std::string msg =
        "sample buffer length must be power of two between 2 and 4096, but is " + std::to_string(n);
    EXPECT_EQ(error.msg, msg);
    EXPECT_EQ(error.display_text(), "fft error: " + msg);
    EXPECT_EQ(error.debug_text(), "FFTError { msg: \"" + msg + "\" }");
  }
}

TEST(RealSpectrum, MatchesTheDefiningSumForEverySupportedLength) {
  // Covers all twelve supported lengths, 2 to 4096, each seeded with its own length.
  for (std::size_t n = 2; n <= 4096; n *= 2) {
    const auto x = random_signal(n, static_cast<unsigned>(n));
    const auto bins = spectrum_of(x);
    ASSERT_EQ(bins.size(), n / 2 + 1);
    // For real input the DC and Nyquist bins must have exactly zero imaginary part, not just a
    // small one.
    EXPECT_EQ(bins.front().imag(), 0.0f);
    EXPECT_EQ(bins.back().imag(), 0.0f);
    // Float rounding grows like sqrt(n) for random input of unit size.
    const double tolerance = 1e-5 * std::sqrt(static_cast<double>(n)) * 4;
    // The stride n/64 keeps the O(n) reference sum affordable: at n = 4096 it checks k = 0, 64,
    // ..., 2048, which is 33 bins, and below n = 64 it checks every bin.
    for (std::size_t k = 0; k < bins.size(); k += std::max<std::size_t>(1, n / 64)) {
      std::complex<double> sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Taking k*i modulo n keeps the angle within one turn, so the reference loses no precision
        // on large products; for n = 8, k = 3, i = 5 the index is 15 % 8 = 7.
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * i % n) / n;
        sum += static_cast<double>(x[i]) * std::polar(1.0, angle);
      }
      // The tolerance scales as sqrt(n): at n = 4096 it is 1e-5 * 64 * 4 = 2.56e-3.
      EXPECT_NEAR(bins[k].real(), sum.real(), tolerance) << "n=" << n << " k=" << k;
      EXPECT_NEAR(bins[k].imag(), sum.imag(), tolerance) << "n=" << n << " k=" << k;
    }
  }
}

TEST(RealSpectrum, ConstantInputHasOnlyADcTerm) {
  const std::vector<float> x(2048, 0.25f);
  const auto bins = spectrum_of(x);
  ASSERT_EQ(bins.size(), 1025u);
  // The DC bin is the plain sum of the input, 2048 * 0.25 = 512.
  EXPECT_FLOAT_EQ(bins[0].real(), 2048 * 0.25f);
  for (std::size_t k = 1; k < bins.size(); ++k) {
    EXPECT_LT(std::abs(bins[k]), 1e-3f) << k;
  }
}

TEST(RealSpectrum, LengthTwoIsSumAndDifference) {
  const std::vector<float> x{0.75f, -0.25f};
  const auto bins = spectrum_of(x);
  ASSERT_EQ(bins.size(), 2u);
  // Bin 0 is 0.75 + (-0.25) = 0.5 and bin 1 is 0.75 - (-0.25) = 1.0, both exactly representable,
  // so exact equality is expected.
  EXPECT_EQ(bins[0], std::complex<float>(0.5f, 0.0f));
  EXPECT_EQ(bins[1], std::complex<float>(1.0f, 0.0f));
}

TEST(RealFft, KeepsItsInputAndRejectsUnsupportedLengths) {
  EXPECT_THROW(RealFft(3000), std::invalid_argument);
  RealFft fft(8);
  const std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(x.begin(), x.end(), fft.input().begin());
  // The bins are copied out here so that reading the input back afterwards cannot disturb them.
  const auto first = std::vector<std::complex<float>>(fft.execute().begin(), fft.execute().end());
  EXPECT_EQ(std::vector<float>(fft.input().begin(), fft.input().end()), x);
  EXPECT_EQ(first, spectrum_of(x));
}

// Plans are made on first use; analyzers built on several threads at once
// must neither race in the planner nor compute different results.
TEST(RealFft, ConcurrentConstructionGivesIdenticalResults) {
  const auto x = random_signal(4096, 7);
  std::vector<std::vector<std::complex<float>>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value, so each thread appends only to its own slot; x is only read.
    threads.emplace_back([&, t] {
      SpectralAnalyzer spectral;
      BpmDetectionAnalyzer bpm;
      for (std::size_t n = 4096; n >= 2; n /= 2) {
        RealFft fft(n);
        std::copy_n(x.begin(), n, fft.input().begin());
        // Each thread collects 4107 bins in total, which is n/2 + 1 summed over the twelve
        // lengths.
        const auto bins = fft.execute();
        results[t].insert(results[t].end(), bins.begin(), bins.end());
      }
    });
  }
  // All threads are joined before any result is read, so the comparison sees finished vectors.
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) {
    EXPECT_EQ(r, results[0]);
  }
}

}  // namespace
}  // namespace vantro::analysis
