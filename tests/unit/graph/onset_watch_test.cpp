// Where attacks begin in an input, fed as its buffers arrive.
#include "graph/onset_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace vantro::graph {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t rate = 44100;

// A mono signal described by spans: `frames` frames of a 150 Hz tone of
// amplitude `level` (0: silence), starting at its peak, or at zero and
// swelling when `from_zero`.
struct Span {
  std::size_t frames;
  float level;
  bool from_zero = false;
};

std::vector<float> signal(const std::vector<Span>& spans) {
  std::vector<float> out;
  for (const auto& s : spans) {
    for (std::size_t i = 0; i < s.frames; ++i) {
      const double phase = 2 * M_PI * 150 * static_cast<double>(i) / rate;
      out.push_back(s.level * static_cast<float>(s.from_zero ? std::sin(phase) : std::cos(phase)));
    }
  }
  return out;
}

// Feeds `samples` (mono) in buffers of `buffer` frames; the attacks found.
std::vector<std::uint64_t> attacks(const std::vector<float>& samples, std::size_t buffer = 110) {
  OnsetWatch watch({}, rate, 1);
  std::vector<std::uint64_t> found;
  for (std::size_t at = 0; at < samples.size(); at += buffer) {
    const std::size_t n = std::min(buffer, samples.size() - at);
    if (auto f = watch.feed(samples.data() + at, n, at)) found.push_back(*f);
  }
  return found;
}

TEST(OnsetWatch, FindsTheFirstFrameOfEachAttack) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::vector<std::uint64_t> found;
  };
  const Case cases[] = {
      {"silence", {{44100, 0.0f}}, {}},
      {"a click after silence", {{5000, 0.0f}, {220, 0.9f}, {5000, 0.0f}}, {5000}},
      // From zero, 0.9 sin(2 pi 150 t) passes the floor at its second frame.
      {"a click swelling from zero", {{5000, 0.0f}, {220, 0.9f, true}, {5000, 0.0f}}, {5001}},
      {"a held tone is one attack", {{1000, 0.0f}, {44100, 0.5f}}, {1000}},
      {"quieter than the floor", {{5000, 0.0f}, {220, 0.008f}, {5000, 0.0f}}, {}},
      {"a rise of less than 12 dB", {{5000, 0.2f}, {5000, 0.7f}}, {0}},
      {"a rise of more than 12 dB", {{5000, 0.1f}, {5000, 0.9f}}, {0, 5000}},
      // 30 ms apart: within the hold of the first, one attack.
      {"a flam", {{5000, 0.0f}, {220, 0.9f}, {1103, 0.0f}, {220, 0.9f}, {5000, 0.0f}}, {5000}},
      // 600 ms apart: the level has fallen far below a fourth of the click.
      {"clicks 600 ms apart",
       {{5000, 0.0f}, {220, 0.9f}, {26240, 0.0f}, {220, 0.9f}, {26240, 0.0f}, {220, 0.9f}},
       {5000, 31460, 57920}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = signal(c.spans);
    EXPECT_EQ(attacks(samples), c.found);
    EXPECT_EQ(attacks(samples, 2048), c.found) << "the buffer size changes nothing";
  }
}

TEST(OnsetWatch, ReadsThePeakOverTheChannelsAndSkipsBrokenSamples) {
  OnsetWatch watch({}, rate, 2);
  // Frame 3: quiet left, loud right. Frame 1: infinity and not-a-number are
  // no sound.
  const std::vector<float> frames{0.0f, 0.0f, INFINITY, NAN, 0.0f, 0.0f, 0.01f, -0.8f};
  EXPECT_EQ(watch.feed(frames.data(), 4, 100), std::optional<std::uint64_t>(103));
}

}  // namespace
}  // namespace vantro::graph
