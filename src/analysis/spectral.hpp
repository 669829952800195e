#pragma once
// The spectral analyzer: per window of 2048 frames, the volume (peak absolute
// sample) and `num_bands` mel-band values normalised against their own recent
// history, so that quiet and loud music both fill a useful range without any
// gain setting.
//
// Threads: one thread at a time per instance (it keeps smoothing state and
// scratch buffers); see analyzer.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/fft.hpp"
#include "analysis/filters.hpp"
#include "analysis/mel.hpp"
#include "analysis/windows.hpp"

namespace vantro::analysis {

struct SpectralAnalyzerOptions {
  std::size_t num_bands = 24;
  std::uint32_t sample_rate = 44100;  // Hz of the analysed samples; places the band edges
};

class SpectralAnalyzer final : public Analyzer {
 public:
  static constexpr std::size_t kWindowSize = 2048;

  // Builds the window, the mel bank (HTK bands between 200 Hz and 12 kHz at
  // the options' sample rate) and the transform plan. Throws
  // std::invalid_argument when num_bands is 0 or does not fit 32 bits, or the
  // sample rate is 0.
  explicit SpectralAnalyzer(SpectralAnalyzerOptions options = {});

  // `samples` must have exactly 2048 frames (caller error otherwise); any
  // number of channels. The spectrum is of the signed signal: each frame's
  // mean over its channels (a sample that is not a number counts as 0), so
  // a tone lights the bands that hold its frequency. The volume is the
  // largest absolute sample of any channel.
  // Updates the smoothing state once per call. Allocates nothing but the
  // returned frame's bands.
  AnalysisOutcome analyze_samples(const SampleWindow& samples) override;
  std::size_t window_size() const override { return kWindowSize; }
  std::string name() const override { return "SpectralAnalyzer"; }

  const SpectralAnalyzerOptions& options() const { return options_; }
  const Window& window() const { return window_; }
  const FilterBank& filter_bank() const { return filter_bank_; }
  // The squared mel-band energies of the last call, before they are
  // normalised against their history: the plain spectrum, for tests.
  std::span<const float> band_powers() const { return powers_; }

 private:
  void band_energies(bool all_finite);

  SpectralAnalyzerOptions options_;
  ExpSmoothingFilter peak_filter_;
  ExpSmoothingFilter band_filter_;
  ExpSmoothingFilter gain_filter_;
  Window window_;
  FilterBank filter_bank_;
  GaussianKernel gaussian_;
  RealFft fft_;
  // Per band, the bins [first, last) outside which its weights are 0.
  std::vector<std::size_t> band_first_;
  std::vector<std::size_t> band_last_;
  // Scratch, sized at construction.
  std::vector<float> magnitudes_;
  std::vector<float> powers_;
  std::vector<float> smoothed_;
  std::vector<float> scratch_;
};

}  // namespace vantro::analysis
