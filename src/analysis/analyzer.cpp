/*
 * Implements the checked SampleWindow constructors, the base streaming entry of Analyzer and the
 * debug text of AudioAnalysisError; both constructors verify the span's shape with detail::check,
 * and the base analyze_new_frames always fails its check, so a streaming analyzer must override
 * it.
 */
#include "analysis/analyzer.hpp"

#include "analysis/check.hpp"
#include "core/quoted.hpp"

namespace vantro::analysis {

SampleWindow::SampleWindow(std::span<const float> samples, std::size_t frames,
                           std::size_t channels)
    : samples_(samples), frames_(frames), channels_(channels) {
  // Zero channels is allowed only with no samples; otherwise 6 values, 3 frames and 2 channels
  // pass, while 7 values fail on the remainder.
  detail::check(channels == 0 ? samples.empty() : samples.size() / channels == frames &&
                                                      samples.size() % channels == 0,
                "assertion failed: sample window holds frames * channels values");
}

// Frames are derived: 8 values in 2 channels give 4 frames; 0 channels gives 0 frames instead of
// dividing by zero, and then the check fails.
SampleWindow::SampleWindow(std::span<const float> interleaved, std::size_t channels)
    : samples_(interleaved), frames_(channels == 0 ? 0 : interleaved.size() / channels),
      channels_(channels) {
  detail::check(channels > 0 && interleaved.size() % channels == 0,
                "assertion failed: interleaved samples hold whole frames");
}

AnalysisOutcome Analyzer::analyze_new_frames(const SampleWindow&) {
  detail::fail_check("assertion failed: the analyzer analyses new frames");
}

std::string AudioAnalysisError::debug_text() const { return "Unknown(" + escape_quoted(text) + ")"; }

}  // namespace vantro::analysis
