#pragma once
// The interface every analyzer implements, the sample window it consumes and
// the outcome it returns.
//
// Threads: an analyzer instance is used by one thread at a time (it keeps
// state and scratch buffers between calls); it may move between threads
// between calls. Distinct instances may run on different threads at once.
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vantro::analysis {

// Read-only view of a window of samples: `frames` rows (oldest first) by
// `channels` columns, row-major (frame f, channel c at f * channels + c).
// Values are the 32-bit float samples of the sound device, nominally within
// [-1, 1]. The viewed memory must outlive the call that reads it.
class SampleWindow {
 public:
  SampleWindow() = default;
  // `samples` holds frames * channels values (checked).
  SampleWindow(std::span<const float> samples, std::size_t frames, std::size_t channels);
  // Interleaved samples of `channels` channels (channels > 0, size a multiple
  // of channels; checked).
  SampleWindow(std::span<const float> interleaved, std::size_t channels);

  std::size_t frames() const { return frames_; }
  std::size_t channels() const { return channels_; }
  std::span<const float> samples() const { return samples_; }
  std::span<const float> frame(std::size_t f) const {
    return samples_.subspan(f * channels_, channels_);
  }

 private:
  std::span<const float> samples_;
  std::size_t frames_ = 0;
  std::size_t channels_ = 0;
};

// A failed analysis. `text` is the display text of the analyzer's error:
// "fft error: ..." or "did not find sufficient matches".
struct AudioAnalysisError {
  enum class Kind { Unknown };
  Kind kind = Kind::Unknown;
  std::string text;

  // Unknown("...") with the text quoted and escaped.
  std::string debug_text() const;
  bool operator==(const AudioAnalysisError&) const = default;
};

// One result of the spectral analyzer.
struct SpectralFrame {
  float volume = 0.0f;       // largest absolute sample of the window
  std::vector<float> bands;  // one value per mel band, lowest band first
  bool operator==(const SpectralFrame&) const = default;
};

// One result of the tempo detector.
struct Tempo {
  float bpm = 0.0f;  // beats per minute, a whole number between 90 and 180
  bool operator==(const Tempo&) const = default;
};

// One result of the beat tracker.
struct BeatEstimate {
  bool steady = false;         // false: "no steady beat" (the fields below but confidence are 0)
  float bpm = 0.0f;            // 60..200
  float confidence = 0.0f;     // 0..1
  float second_bpm = 0.0f;     // the best tempo not within 4 % of bpm, 0 when none
  float since_last_beat = 0.0f;  // seconds from the last beat to the newest frame
  bool operator==(const BeatEstimate&) const = default;
};

// What one analysis call gives. Analyzers print nothing: reporting a result
// is the caller's business.
using AnalysisOutcome = std::variant<SpectralFrame, Tempo, BeatEstimate, AudioAnalysisError>;

class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // Analyses one window. The spectral analyzer requires exactly
  // window_size() frames (anything else is a caller error and aborts); the
  // tempo detector takes any number. Blocking computation on the calling
  // thread; does not keep a reference to `samples`.
  virtual AnalysisOutcome analyze_samples(const SampleWindow& samples) = 0;
  // Whether analyze_new_frames may be called instead of analyze_samples.
  virtual bool analyzes_new_frames() const { return false; }
  // The streaming form, for analyzers whose window changes only at its ends
  // from one call to the next: `frames` are the frames that arrived since the
  // previous call (at least the latest window_size() of them when more
  // arrived), oldest first. The result is that of the latest window_size()
  // frames, the time before the first call counting as silence. Costs what
  // the new frames cost, not what the window does. Only when
  // analyzes_new_frames(); otherwise a caller error that aborts.
  virtual AnalysisOutcome analyze_new_frames(const SampleWindow& frames);
  // Frames each call expects; constant for the analyzer's life.
  virtual std::size_t window_size() const = 0;
  // "SpectralAnalyzer", "BpmDetectionAnalyzer" or "BeatTracker": the name
  // clients know the analyzer by.
  virtual std::string name() const = 0;
};

}  // namespace vantro::analysis
