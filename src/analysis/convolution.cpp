#include "analysis/convolution.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "analysis/check.hpp"
#include "analysis/fftw_plans.hpp"
#include "analysis/fir.hpp"
#include "analysis/frames.hpp"

namespace vantro::analysis {
namespace {

// 4096-point blocks were fastest for the tempo detector's 599-tap kernel:
// smaller ones waste more of each block on the overlap, larger ones stop
// fitting the caches (bench/analysis, BM_FftConvolve).
constexpr std::size_t kMinBlockSize = 4096;

std::size_t pick_block_size(std::size_t kernel_size) {
  return std::max(kMinBlockSize, std::bit_ceil(std::max<std::size_t>(2 * kernel_size, 2)));
}

// x[i] *= h[i] over interleaved complex values, written out on the parts:
// std::complex's operator* takes a slow library call to recover infinities,
// which finite products never need.
VANTRO_VECTOR_CLONES void multiply_spectra(double* __restrict x, const double* __restrict h,
                                           std::size_t bins) {
  for (std::size_t i = 0; i < bins; ++i) {
    const double a = x[2 * i], b = x[2 * i + 1];
    const double c = h[2 * i], d = h[2 * i + 1];
    x[2 * i] = a * c - b * d;
    x[2 * i + 1] = a * d + b * c;
  }
}

}  // namespace

void FftConvolver::FreeFftw::operator()(void* p) const { fftw_free(p); }

FftConvolver::FftConvolver(std::vector<double> kernel, std::size_t block_size)
    : kernel_(std::move(kernel)),
      block_size_(block_size == 0 ? pick_block_size(kernel_.size()) : block_size) {
  if (!std::has_single_bit(block_size_) || block_size_ < 2 * kernel_.size() || block_size_ < 2) {
    throw std::invalid_argument("block size " + std::to_string(block_size_) +
                                " must be a power of two of at least twice the kernel length " +
                                std::to_string(kernel_.size()));
  }
  const std::size_t n = block_size_;
  const std::size_t bins = n / 2 + 1;
  forward_ = detail::double_r2c_plan(n);
  backward_ = detail::double_c2r_plan(n);
  block_.reset(fftw_alloc_real(n));
  spectrum_.reset(reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins)));
  kernel_spectrum_.reset(reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(bins)));
  if (!block_ || !spectrum_ || !kernel_spectrum_) {
    throw std::bad_alloc();
  }
  // `convolve` slides the kernel without reversing it; a convolution
  // reverses, so transform the reversed kernel. The inverse transform is
  // unnormalised: fold 1/n (a power of two, so exact) in here.
  const double scale = 1.0 / static_cast<double>(n);
  double* block = block_.get();
  std::fill_n(block, n, 0.0);
  const std::size_t m = kernel_.size();
  for (std::size_t i = 0; i < m; ++i) {
    block[i] = kernel_[m - 1 - i] * scale;
  }
  fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), block,
                       reinterpret_cast<fftw_complex*>(kernel_spectrum_.get()));
}

FftConvolver::~FftConvolver() = default;
FftConvolver::FftConvolver(FftConvolver&&) noexcept = default;
FftConvolver& FftConvolver::operator=(FftConvolver&&) noexcept = default;

std::size_t FftConvolver::output_size(std::size_t input_size) const {
  return convolve_output_size(kernel_.size(), input_size);
}

void FftConvolver::convolve_block() {
  const std::size_t bins = block_size_ / 2 + 1;
  fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), block_.get(),
                       reinterpret_cast<fftw_complex*>(spectrum_.get()));
  multiply_spectra(reinterpret_cast<double*>(spectrum_.get()),
                   reinterpret_cast<const double*>(kernel_spectrum_.get()), bins);
  fftw_execute_dft_c2r(static_cast<fftw_plan>(backward_),
                       reinterpret_cast<fftw_complex*>(spectrum_.get()), block_.get());
}

void FftConvolver::apply(std::span<const double> input, std::span<double> out) {
  detail::check(out.size() == output_size(input.size()),
                "assertion failed: convolution output has output_size(input) values");
  apply_blocks(
      input.size(),
      [&](std::size_t begin, std::size_t end, double* dst) {
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(begin),
                  input.begin() + static_cast<std::ptrdiff_t>(end), dst);
      },
      [&](std::size_t first, std::span<const double> values) {
        std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
      });
}

std::vector<double> FftConvolver::apply(std::span<const double> input) {
  std::vector<double> out(output_size(input.size()));
  apply(input, out);
  return out;
}

}  // namespace vantro::analysis
