#include "analysis/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <map>
#include <stdexcept>

#include "analysis/fftw_plans.hpp"
#include "core/quoted.hpp"

namespace vantro::analysis {
namespace {

// Estimated plans: planning is quick and does not depend on timing, so every
// process computes bit-identical results on the same machine. Measured plans
// run the 2048-point transform about a quarter faster (bench/analysis prints
// both), but the planner picks among algorithms by timing them, so results
// could differ in their last bits from one process to the next.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

constexpr std::size_t kNumFloatSizes = std::countr_zero(kMaxFftSize);  // 2^1 .. 2^12

std::array<std::atomic<fftwf_plan>, kNumFloatSizes>& float_plans() {
  // Leaked on purpose: see fftw_plans.hpp.
  static auto* plans = new std::array<std::atomic<fftwf_plan>, kNumFloatSizes>{};
  return *plans;
}

}  // namespace

std::mutex& fftw_planner_mutex() {
  // Leaked on purpose: plans may be made or destroyed during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string FFTError::display_text() const { return "fft error: " + msg; }

std::string FFTError::debug_text() const { return "FFTError { msg: " + escape_quoted(msg) + " }"; }

bool is_supported_fft_size(std::size_t size) {
  return size >= kMinFftSize && size <= kMaxFftSize && std::has_single_bit(size);
}

namespace detail {

fftwf_plan float_r2c_plan(std::size_t size) {
  if (!is_supported_fft_size(size)) {
    throw std::invalid_argument("unsupported transform length " + std::to_string(size));
  }
  auto& slot = float_plans()[std::countr_zero(size) - 1];
  if (fftwf_plan plan = slot.load(std::memory_order_acquire)) {
    return plan;
  }
  std::lock_guard lock(fftw_planner_mutex());
  if (fftwf_plan plan = slot.load(std::memory_order_relaxed)) {
    return plan;
  }
  auto* in = fftwf_alloc_real(size);
  auto* out = fftwf_alloc_complex(size / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, kPlanFlags);
  fftwf_free(in);
  fftwf_free(out);
  if (plan == nullptr) {
    throw std::runtime_error("FFTW could not plan a transform of length " + std::to_string(size));
  }
  slot.store(plan, std::memory_order_release);
  return plan;
}

namespace {

template <typename Make>
fftw_plan cached_double_plan(std::map<std::size_t, fftw_plan>& cache, std::size_t size,
                             Make make) {
  std::lock_guard lock(fftw_planner_mutex());
  if (auto it = cache.find(size); it != cache.end()) {
    return it->second;
  }
  auto* real = fftw_alloc_real(size);
  auto* complex = fftw_alloc_complex(size / 2 + 1);
  fftw_plan plan = make(static_cast<int>(size), real, complex);
  fftw_free(real);
  fftw_free(complex);
  if (plan == nullptr) {
    throw std::runtime_error("FFTW could not plan a transform of length " + std::to_string(size));
  }
  cache.emplace(size, plan);
  return plan;
}

void check_double_size(std::size_t size) {
  if (size < 2 || size > (std::size_t{1} << 30) || !std::has_single_bit(size)) {
    throw std::invalid_argument("unsupported transform length " + std::to_string(size));
  }
}

}  // namespace

fftw_plan double_r2c_plan(std::size_t size) {
  check_double_size(size);
  static auto* cache = new std::map<std::size_t, fftw_plan>;
  return cached_double_plan(*cache, size, [](int n, double* real, fftw_complex* complex) {
    return fftw_plan_dft_r2c_1d(n, real, complex, kPlanFlags);
  });
}

fftw_plan double_c2r_plan(std::size_t size) {
  check_double_size(size);
  static auto* cache = new std::map<std::size_t, fftw_plan>;
  return cached_double_plan(*cache, size, [](int n, double* real, fftw_complex* complex) {
    return fftw_plan_dft_c2r_1d(n, complex, real, kPlanFlags);
  });
}

}  // namespace detail

void RealFft::FreeFftw::operator()(void* p) const { fftwf_free(p); }

RealFft::RealFft(std::size_t size)
    : size_(size),
      plan_(detail::float_r2c_plan(size)),
      in_(fftwf_alloc_real(size)),
      out_(reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1))) {
  if (!in_ || !out_) {
    throw std::bad_alloc();
  }
  std::fill_n(in_.get(), size_, 0.0f);
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

std::span<const std::complex<float>> RealFft::execute() {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_.get(),
                        reinterpret_cast<fftwf_complex*>(out_.get()));
  // The bins at 0 and N/2 of a real signal are real; make that exact.
  out_.get()[0].imag(0.0f);
  out_.get()[size_ / 2].imag(0.0f);
  return {out_.get(), num_bins()};
}

std::variant<std::vector<std::complex<float>>, FFTError> real_spectrum(
    std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (!is_supported_fft_size(n)) {
    return FFTError("sample buffer length must be power of two between 2 and 4096, but is " +
                    std::to_string(n));
  }
  RealFft fft(n);
  std::copy(samples.begin(), samples.end(), fft.input().begin());
  auto bins = fft.execute();
  return std::vector<std::complex<float>>(bins.begin(), bins.end());
}

}  // namespace vantro::analysis
