#pragma once
// FFT-based form of `convolve` (fir.hpp) for one fixed kernel: the same
// output to within rounding (double precision throughout), at O(log n) cost
// per output value instead of one multiply-add per kernel tap.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vantro::analysis {

class FftConvolver {
 public:
  // Overlap-save in blocks of `block_size` points (a power of two of at least
  // twice the kernel length; 0 picks one). Plans are taken from the
  // process-wide table, made under the planner lock on first use.
  explicit FftConvolver(std::vector<double> kernel, std::size_t block_size = 0);
  ~FftConvolver();
  FftConvolver(FftConvolver&&) noexcept;
  FftConvolver& operator=(FftConvolver&&) noexcept;

  std::span<const double> kernel() const { return kernel_; }
  std::size_t block_size() const { return block_size_; }
  // convolve_output_size(kernel length, input_size).
  std::size_t output_size(std::size_t input_size) const;

  // out = convolve(kernel, input), to within rounding; out.size() must be
  // output_size(input.size()). Uses the instance's scratch buffers: one
  // thread at a time. Allocates nothing.
  void apply(std::span<const double> input, std::span<double> out);
  std::vector<double> apply(std::span<const double> input);

 private:
  struct FreeFftw {
    void operator()(void* p) const;
  };
  std::vector<double> kernel_;
  std::size_t block_size_ = 0;
  void* forward_ = nullptr;   // owned by the process-wide plan table
  void* backward_ = nullptr;  // owned by the process-wide plan table
  // Transform of the reversed kernel, scaled by 1 / block_size.
  std::unique_ptr<std::complex<double>, FreeFftw> kernel_spectrum_;
  std::unique_ptr<double, FreeFftw> block_;
  std::unique_ptr<std::complex<double>, FreeFftw> spectrum_;
};

}  // namespace vantro::analysis
