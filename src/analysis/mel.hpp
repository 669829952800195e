#pragma once
// Mel scale and the triangular mel filter bank that groups transform bins
// into bands. The bank is computed once and only read afterwards, so one bank
// may be read by any number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantro::analysis {

// Frequencies in Hz, mel values in mels; all 32-bit arithmetic.
// HTK form: mel = 2595 log10(1 + f / 700). Slaney form: linear below 1000 Hz
// (f / (200/3)), logarithmic above (15 + ln(f / 1000) / (ln(6.4) / 27)).
float hz_to_mel(float frequency, bool htk);
float mel_to_hz(float mel, bool htk);

// Scaling of each band's weights. `area` scales every band by 2 / (its width
// in Hz), so that all bands have the same area; without it every triangle
// peaks at 1.
enum class MelNorm { area };

struct FilterBankOptions {
  std::size_t num_mels = 128;
  std::size_t num_fft = 1024;  // transform length; the bank covers num_fft / 2 + 1 bins
  float min_frequency = 64.0f;   // Hz
  float max_frequency = 8000.0f;  // Hz
  std::uint32_t sample_rate = 44100;  // Hz
  bool htk = false;
  std::optional<MelNorm> norm = MelNorm::area;
};

class FilterBank {
 public:
  // Absent options (or FilterBankOptions{}) mean 128 Slaney bands between 64
  // Hz and 8 kHz over a 1024-point transform at 44100 Hz, area-normalised.
  // Never fails besides memory exhaustion.
  explicit FilterBank(const std::optional<FilterBankOptions>& options = std::nullopt);

  std::size_t num_mels() const { return num_mels_; }
  std::size_t num_bins() const { return num_bins_; }
  // num_mels rows by num_bins columns, row-major: weight of bin k in band i.
  std::span<const float> weights() const { return weights_; }
  std::span<const float> row(std::size_t band) const {
    return std::span<const float>(weights_).subspan(band * num_bins_, num_bins_);
  }
  // Centre frequency of each transform bin, Hz (num_bins values).
  std::span<const float> fft_frequencies() const { return fft_frequencies_; }
  // Band edges in Hz, ascending (num_mels + 2 values): band i rises from
  // edge i to 1 at edge i + 1 and falls to 0 at edge i + 2.
  std::span<const float> mel_frequencies() const { return mel_frequencies_; }

 private:
  std::size_t num_mels_;
  std::size_t num_bins_;
  std::vector<float> weights_;
  std::vector<float> fft_frequencies_;
  std::vector<float> mel_frequencies_;
};

// n values evenly spaced from a to b inclusive: value i = a + i (b - a) / (n - 1),
// in 32-bit arithmetic; a single value is a.
std::vector<float> linspace(float a, float b, std::size_t n);

}  // namespace vantro::analysis
