#pragma once
// Windowed-sinc FIR kernels and their application, in 64-bit floats.
// Frequencies given to the kernel designs are normalised: cycles per sample
// (Hz divided by the sample rate). Pure functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantro::analysis {

// frequency / sample_rate.
double cutoff_from_frequency(std::uint32_t sample_rate, double frequency);

// Number of taps of a kernel for a transition band b: ceil(4 / b), made even
// (400 for b = 0.01); 0 when 4 / b is negative or not a number. Throws
// std::length_error when so many taps could not be held in memory (a
// transition band too close to zero).
std::size_t kernel_length(double transition_band);

// Blackman-windowed sinc low-pass kernel with unit gain at zero frequency.
std::vector<double> lowpass_filter(double cutoff, double transition_band);
// Spectral inversion of the low-pass kernel.
std::vector<double> highpass_filter(double cutoff, double transition_band);
// The high-pass kernel at low_frequency applied to the low-pass kernel at
// high_frequency (599 taps for b = 0.01). Throws std::invalid_argument with
// "assertion failed: low_frequency <= high_frequency" when the edges are out
// of order or not numbers.
std::vector<double> bandpass_filter(double low_frequency, double high_frequency,
                                    double transition_band);

// Number of values convolve(a, b) returns for a of length m and b of length l:
// l - 1 + m / 2, or 0 when that is not positive.
std::size_t convolve_output_size(std::size_t m, std::size_t l);

// Sliding dot product of a (length M, not reversed; h = M / 2) with b:
// out[k] = sum over j of a[j] * b[k - h + j], indices outside b skipped, terms
// added from 0.0 in order of j. For the symmetric kernels above this is the
// convolution of b with a, delayed so that a[h] meets b[k]. Costs M values per
// output.
std::vector<double> convolve(std::span<const double> a, std::span<const double> b);

}  // namespace vantro::analysis
