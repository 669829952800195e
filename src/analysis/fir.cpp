/*
 * Designs windowed-sinc FIR kernels and applies them by a direct sliding dot product.
 * kernel_length fixes an even tap count from the transition band, lowpass_filter fills and
 * normalises the taps, highpass_filter negates a low-pass kernel and adds 1 at its middle tap, and
 * bandpass_filter feeds both kernels to convolve.
 */
#include "analysis/fir.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "analysis/check.hpp"

namespace vantro::analysis {

double cutoff_from_frequency(std::uint32_t sample_rate, double frequency) {
  return frequency / static_cast<double>(sample_rate);
}

std::size_t kernel_length(double transition_band) {
  // Example: b 0.15 gives ceil(26.67) = 27, made 28 below; an infinite band gives 0 taps.
  const double taps = std::ceil(4.0 / transition_band);
  if (!(taps > 0.0)) {
    return 0;  // negative or not a number
  }
  // One more than the largest even count a vector of doubles may hold.
  const double limit = static_cast<double>(std::vector<double>().max_size() / 2 * 2);
  // A zero band makes taps infinite, which fails this test and throws.
  if (!(taps < limit)) {
    throw std::length_error("transition band " + detail::number_text(transition_band) +
                            " needs more filter taps than memory can hold");
  }
  auto n = static_cast<std::size_t>(taps);
  return n % 2 == 1 ? n + 1 : n;
}

std::vector<double> lowpass_filter(double cutoff, double transition_band) {
  const std::size_t n_taps = kernel_length(transition_band);
  std::vector<double> h(n_taps);
  if (n_taps == 0) {
    return h;
  }
  constexpr double pi = std::numbers::pi;
  const double last = static_cast<double>(n_taps - 1);
  const double centre = last / 2.0;
  for (std::size_t n = 0; n < n_taps; ++n) {
    const double nd = static_cast<double>(n);
    // The length is even, so x is never 0.
    const double x = pi * 2.0 * cutoff * (nd - centre);
    // Blackman window: 0.42 - 0.5 + 0.08 = 0 at n = 0 and n = last, so both end taps are zero.
    const double window = 0.42 - 0.5 * std::cos(2.0 * pi * nd / last) +
                          0.08 * std::cos(4.0 * pi * nd / last);
    h[n] = std::sin(x) / x * window;
  }
  double sum = 0.0;
  for (double v : h) {
    sum += v;
  }
  // Dividing by the sum of the taps makes the gain at zero frequency exactly 1 (to rounding).
  for (double& v : h) {
    v /= sum;
  }
  return h;
}

std::vector<double> highpass_filter(double cutoff, double transition_band) {
  std::vector<double> h = lowpass_filter(cutoff, transition_band);
  detail::check(h.size() % 2 == 0, "assertion failed: kernel length is even");
  for (double& v : h) {
    v = -v;
  }
  if (!h.empty()) {
    const std::size_t mid = h.size() / 2;
    // With an even length, mid is the upper of the two taps around the centre (200 for 400 taps,
    // whose centre is 199.5).
    h[mid] = 1.0 + h[mid];  // 1 - (low-pass value)
  }
  return h;
}

std::vector<double> bandpass_filter(double low_frequency, double high_frequency,
                                    double transition_band) {
  if (!(low_frequency <= high_frequency)) {
    throw std::invalid_argument("assertion failed: low_frequency <= high_frequency");
  }
  const std::vector<double> lp = lowpass_filter(high_frequency, transition_band);
  const std::vector<double> hp = highpass_filter(low_frequency, transition_band);
  // Example: two 400-tap kernels give h = 200 and 400 + 200 - 1 = 599 taps.
  return convolve(hp, lp);
}

std::size_t convolve_output_size(std::size_t m, std::size_t l) {
  const std::size_t h = m / 2;
  // The test comes first so the unsigned l + h - 1 never goes below zero.
  return l + h >= 2 ? l + h - 1 : 0;
}

std::vector<double> convolve(std::span<const double> a, std::span<const double> b) {
  const std::size_t m = a.size();
  const std::size_t l = b.size();
  const std::size_t h = m / 2;
  std::vector<double> out(convolve_output_size(m, l));
  for (std::size_t k = 0; k < out.size(); ++k) {
    // b index k - h + j lies in [0, l) for j in [first, last).
    const std::size_t first = k < h ? h - k : 0;
    // Example: k 0 with m = l = 400 and h 200 gives first 200 and last 400, reading b[0] to
    // b[199].
    const std::size_t last = std::min(m, l + h - k);
    double acc = 0.0;
    for (std::size_t j = first; j < last; ++j) {
      acc += a[j] * b[k - h + j];
    }
    out[k] = acc;
  }
  return out;
}

}  // namespace vantro::analysis
