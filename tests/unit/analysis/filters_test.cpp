/*
 * Tests the asymmetric exponential smoother and the Gaussian smoothing pieces. ExpSmoothingFilter
 * keeps one level per element and moves it toward each input by the rise factor when the input is
 * above the level, and by the decay factor otherwise: new = factor * input + (1 - factor) * old.
 * GaussianFilter1d and a reusable GaussianKernel share one radius rule, the truncate value times
 * sigma, with 4 as the default truncate. Outside the input they treat values as zero, so mass that
 * falls past an edge is lost rather than renormalised.
 */
#include "analysis/filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace vantro::analysis {
namespace {

// The filter returns a span, which is copied into a vector so EXPECT_EQ can compare it.
std::vector<float> to_vector(std::span<const float> s) { return {s.begin(), s.end()}; }

TEST(ExpSmoothingFilter, FallsSlowlyAndRisesFast) {
  ExpSmoothingFilter filter(std::vector<float>(3, 0.1f), 0.01f, 0.99f);
  // An input of 0 is below the level of 0.1, so the decay factor applies: 0.01 * 0 + 0.99 * 0.1 =
  // 0.099.
  EXPECT_EQ(to_vector(filter.update_scalar(0.0f)), std::vector<float>(3, 0.099f));
  const float risen = 0.99f * 1.0f + 0.01f * 0.099f;
  EXPECT_EQ(to_vector(filter.update_scalar(1.0f)), std::vector<float>(3, risen));
  // The exact EXPECT_EQ above works because risen is computed in float with the same expression
  // the filter uses.
  EXPECT_NEAR(risen, 0.99099f, 1e-7f);
}

TEST(ExpSmoothingFilter, ChoosesTheFactorPerElement) {
  // Element by element: 1.0 > 0.5 rises to 0.875; 0.5, which equals the level, decays and stays at
  // 0.5; 0.0 decays to 0.375.
  ExpSmoothingFilter filter({0.5f, 0.5f, 0.5f}, 0.25f, 0.75f);
  const std::vector<float> inputs{1.0f, 0.5f, 0.0f};
  // Above the level: rise; equal or below: decay.
  EXPECT_EQ(to_vector(filter.update(inputs)),
            (std::vector<float>{0.75f * 1.0f + 0.25f * 0.5f, 0.5f, 0.75f * 0.5f}));
}

TEST(ExpSmoothingFilter, RejectsFactorsOutsideZeroToOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Factors must lie in [0, 1], and a NaN in either factor also throws.
  for (auto [decay, rise] : {std::pair{-0.1f, 0.5f}, {0.5f, 1.5f}, {nan, 0.5f}, {0.5f, nan}}) {
    EXPECT_THROW(ExpSmoothingFilter({0.1f}, decay, rise), ExpSmoothingFilterError);
  }
  // Both endpoints of the range are accepted.
  EXPECT_NO_THROW(ExpSmoothingFilter({0.1f}, 0.0f, 1.0f));
}

TEST(ExpSmoothingFilterDeathTest, InputOfAnotherShapeIsACallerError) {
  ExpSmoothingFilter filter({0.1f, 0.1f}, 0.5f, 0.5f);
  const std::vector<float> inputs{1.0f};
  // Passing one input to a two-element filter trips an assertion that aborts the process, so this
  // is a death test rather than a thrown error.
  EXPECT_DEATH(filter.update(inputs), "assertion failed");
}

// at must be below size.
std::vector<float> impulse(std::size_t size, std::size_t at) {
  std::vector<float> x(size, 0.0f);
  x[at] = 1.0f;
  return x;
}

TEST(GaussianFilter1d, ImpulseGivesTheNormalisedKernel) {
  const GaussianFilter1d filter;
  // With sigma 1 and the default truncate, the radius is 4, so an impulse spreads over nine taps.
  const auto out = filter.apply(impulse(21, 10), 1.0f);
  ASSERT_EQ(out.size(), 21u);
  double sum = 1.0;
  // This is the normaliser, 1 + 2 * (sum of exp(-i^2/2) for i = 1..4), which is about 2.5066; it
  // makes the taps sum to 1.
  for (int i = 1; i <= 4; ++i) sum += 2.0 * std::exp(-0.5 * i * i);
  for (int n = 0; n < 21; ++n) {
    const int d = std::abs(n - 10);
    const double expected = d <= 4 ? std::exp(-0.5 * d * d) / sum : 0.0;
    EXPECT_NEAR(out[n], expected, 1e-7) << n;
  }
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 1.0, 1e-6);
  EXPECT_EQ(out[9], out[11]);
}

TEST(GaussianFilter1d, EdgesAreNotRescaled) {
  const auto centred = GaussianFilter1d().apply(impulse(21, 10), 1.0f);
  // Only the centre and the right half of the kernel land inside the input, so the total is about
  // 0.399 + 0.5 * (1 - 0.399), roughly 0.70.
  const auto at_edge = GaussianFilter1d().apply(impulse(21, 0), 1.0f);
  for (int n = 0; n <= 4; ++n) {
    EXPECT_EQ(at_edge[n], centred[10 + n]) << n;
  }
  const double total = std::accumulate(at_edge.begin(), at_edge.end(), 0.0);
  EXPECT_LT(total, 0.75);
  EXPECT_GT(total, 0.5);
}

TEST(GaussianFilter1d, RadiusFollowsSigmaAndTruncate) {
  struct Case {
    float sigma;
    std::optional<float> truncate;
    std::size_t radius;
  };
  // The radius works out as 4 * 1 = 4, 4 * 2 = 8, 2 * 1 = 2 and 4 * 0.3 = 1.2, which gives 1; both
  // sigma 0 and sigma -0.1 give radius 0.
  for (const Case& c : {Case{1.0f, {}, 4}, Case{0.0f, {}, 0}, Case{2.0f, {}, 8},
                        Case{1.0f, 2.0f, 2}, Case{0.3f, {}, 1}, Case{-0.1f, {}, 0}}) {
    EXPECT_EQ(GaussianKernel(c.sigma, c.truncate).radius(), c.radius) << c.sigma;
  }
  // Sigma 0 leaves the input as it is.
  const std::vector<float> x{0.5f, -2.0f, 3.0f};
  // With radius 0 the single weight is 1, so the output equals the input bit for bit.
  EXPECT_EQ(GaussianFilter1d().apply(x, 0.0f), x);
}

TEST(GaussianFilter1d, UnrepresentableRadiusIsRejected) {
  // For NaN, -1, infinity and 1e30, gaussian_radius returns nullopt and the kernel constructor
  // throws.
  for (float sigma : {std::numeric_limits<float>::quiet_NaN(), -1.0f,
                      std::numeric_limits<float>::infinity(), 1e30f}) {
    EXPECT_FALSE(gaussian_radius(sigma, std::nullopt).has_value()) << sigma;
    EXPECT_THROW(GaussianKernel{sigma}, std::invalid_argument) << sigma;
  }
}

TEST(GaussianKernel, ReusedKernelGivesTheSameValuesAsTheFilter) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(0.0f, 10.0f);
  std::vector<float> x(37);
  for (float& v : x) v = dist(gen);
  const GaussianKernel kernel(1.5f);
  std::vector<float> out(x.size());
  // The output buffer must be as long as the input; a kernel built once must reproduce the
  // filter's values exactly.
  kernel.apply(x, out);
  EXPECT_EQ(out, GaussianFilter1d().apply(x, 1.5f));
}

}  // namespace
}  // namespace vantro::analysis
