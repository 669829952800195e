#pragma once
// Finds the attacks in an input as its frames arrive: the first frame of a
// sudden rise well above what the input has just been playing (a kick, a
// clap, a click after a quieter moment). Pure: fed the new frames in order,
// it answers the index of the frame where an attack begins.
//
// The level it compares against is the recent peak as it stood `lag` ago:
// each frame's largest absolute sample over the channels, held and let fall
// by half every `release`. A frame starts an attack when it exceeds both
// `rise` times that level and `floor` (quieter sounds leave the lights dark
// anyway). The lag lets a sound that swells over a few milliseconds (a
// waveform starting from zero, a kick's attack) count from its first loud
// frame. After an attack, `hold` passes before the next one counts, so a
// burst of rises is one attack.
//
// Used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantro::graph {

struct OnsetSettings {
  float rise = 4.0f;   // 12 dB above the recent peak
  float floor = 0.01f;
  std::chrono::microseconds release{50'000};
  std::chrono::microseconds hold{50'000};
  std::chrono::microseconds lag{3'000};
};

class OnsetWatch {
 public:
  OnsetWatch(OnsetSettings settings, std::uint32_t sample_rate, std::uint16_t channels);

  // `count` interleaved frames, the first of them frame `first` of the
  // input. Returns the index of the first frame of an attack among them.
  std::optional<std::uint64_t> feed(const float* frames, std::size_t count, std::uint64_t first);

 private:
  const OnsetSettings settings_;
  const std::uint16_t channels_;
  const float fall_;                 // the level's factor per frame
  const std::uint64_t hold_frames_;
  float level_ = 0.0f;
  std::vector<float> past_;  // the level of the last `lag` frames, circular
  std::size_t next_ = 0;     // the oldest of them
  std::optional<std::uint64_t> last_;  // frame of the last attack
};

}  // namespace vantro::graph
