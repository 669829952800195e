#pragma once
// Forward real Fourier transform of power-of-two lengths from 2 to 4096.
//
// Plans are made once per length for the whole process (FFTW's planner is
// not thread-safe, so plan creation is serialised) and then only executed,
// which FFTW allows from any thread at the same time. A `RealFft` owns its
// own aligned buffers; one instance is used by one thread at a time.
#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vantro::analysis {

// Held while any FFTW plan of the process is created or destroyed. Code
// outside this library that plans its own transforms must take it as well.
std::mutex& fftw_planner_mutex();

// An unsupported transform length.
struct FFTError {
  std::string msg;

  explicit FFTError(std::string message) : msg(std::move(message)) {}
  // "fft error: {msg}"
  std::string display_text() const;
  // FFTError { msg: "..." }
  std::string debug_text() const;
  bool operator==(const FFTError&) const = default;
};

inline constexpr std::size_t kMinFftSize = 2;
inline constexpr std::size_t kMaxFftSize = 4096;

// True for 2, 4, 8, ... 4096.
bool is_supported_fft_size(std::size_t size);

// Unnormalised forward transform of one fixed length N, giving bins 0 to N/2
// (bin k is frequency k * sample rate / N; bins 0 and N/2 are real).
class RealFft {
 public:
  // `size` must satisfy is_supported_fft_size (throws std::invalid_argument).
  // Takes the planner lock the first time a length is used in the process.
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  std::size_t size() const { return size_; }
  std::size_t num_bins() const { return size_ / 2 + 1; }
  // The N input samples of the next transform; kept between calls.
  std::span<float> input() { return {in_.get(), size_}; }
  // Transforms input() and returns the N/2 + 1 bins, valid until the next
  // call. Allocates nothing.
  std::span<const std::complex<float>> execute();

 private:
  struct FreeFftw {
    void operator()(void* p) const;
  };
  std::size_t size_;
  void* plan_;  // owned by the process-wide plan table
  std::unique_ptr<float, FreeFftw> in_;
  std::unique_ptr<std::complex<float>, FreeFftw> out_;
};

// N/2 + 1 bins of the unnormalised forward transform of `samples`, or an
// FFTError when N is not a power of two between 2 and 4096. Callable from any
// thread.
std::variant<std::vector<std::complex<float>>, FFTError> real_spectrum(
    std::span<const float> samples);

}  // namespace vantro::analysis
