#pragma once
// FFT-based form of `convolve` (fir.hpp) for one fixed kernel: the same
// output to within rounding (double precision throughout), at O(log n) cost
// per output value instead of one multiply-add per kernel tap.
#include <algorithm>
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

  // The same computation streamed block by block, for callers that produce
  // the input or consume the output on the fly instead of holding arrays:
  // fill(begin, end, dst) writes input values [begin, end) (within
  // [0, input_size)) to dst as doubles; sink(first, values) receives output
  // values first .. first + values.size() - 1, in order. Allocates nothing.
  template <typename Fill, typename Sink>
  void apply_blocks(std::size_t input_size, Fill&& fill, Sink&& sink);

 private:
  // Transforms block_ in place: forward, times the kernel, backward.
  void convolve_block();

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

template <typename Fill, typename Sink>
void FftConvolver::apply_blocks(std::size_t input_size, Fill&& fill, Sink&& sink) {
  const std::size_t total = output_size(input_size);
  const std::size_t m = kernel_.size();
  const std::size_t n = block_size_;
  double* block = block_.get();
  if (m == 0) {
    // Without a kernel every output is 0.
    for (std::size_t done = 0; done < total; done += n) {
      const std::size_t count = std::min(n, total - done);
      std::fill_n(block, count, 0.0);
      sink(done, std::span<const double>(block, count));
    }
    return;
  }
  // With r the reversed kernel and c = r * input (full linear convolution,
  // input zero outside [0, input_size)), output k is c[k + shift]. A block
  // of n input values starting at c0 - (m - 1) yields c[c0 .. c0 + n - m].
  const std::size_t shift = m - 1 - m / 2;
  const std::size_t step = n - m + 1;
  const auto size = static_cast<std::ptrdiff_t>(input_size);
  for (std::size_t done = 0; done < total; done += step) {
    const auto origin = static_cast<std::ptrdiff_t>(done + shift) - static_cast<std::ptrdiff_t>(m - 1);
    const std::ptrdiff_t begin = std::max<std::ptrdiff_t>(origin, 0);
    const std::ptrdiff_t end = std::min<std::ptrdiff_t>(origin + static_cast<std::ptrdiff_t>(n), size);
    const std::ptrdiff_t lead = std::min<std::ptrdiff_t>(begin - origin, static_cast<std::ptrdiff_t>(n));
    std::fill_n(block, lead, 0.0);
    std::ptrdiff_t filled = lead;
    if (begin < end) {
      fill(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), block + lead);
      filled += end - begin;
    }
    std::fill(block + filled, block + n, 0.0);
    convolve_block();
    sink(done, std::span<const double>(block + (m - 1), std::min(step, total - done)));
  }
}

}  // namespace vantro::analysis
