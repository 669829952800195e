// The sliding window and the output ring's sizing.
#include "graph/sliding_window.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "graph/nodes.hpp"
#include "graph/output_node.hpp"

namespace vantro::graph {
namespace {

// Builds an interleaved chunk whose samples count up by one from first. For example, chunk_of(2,
// 2, 3) holds frames (3, 4) and (5, 6), so each sample's origin can be read straight off the
// expected windows.
audio::SampleChunk chunk_of(std::size_t frames, std::uint16_t channels, float first) {
  audio::SampleChunk c;
  c.frames = frames;
  c.channels = channels;
  c.samples.resize(frames * channels);
  std::iota(c.samples.begin(), c.samples.end(), first);
  return c;
}

// Goes through copy_to and returns the whole window as one flat, interleaved list, oldest frame
// first.
std::vector<float> contents(const SlidingWindow& w) {
  std::vector<float> out;
  w.copy_to(out);
  return out;
}

TEST(SlidingWindow, StartsSilentAndKeepsTheLatestFramesOldestFirst) {
  // Four frames of two channels is eight floats, all zero until something is appended.
  SlidingWindow w(4, 2);
  EXPECT_EQ(contents(w), std::vector<float>(8, 0.0f));
  EXPECT_TRUE(w.append(chunk_of(1, 2, 1)).ok());  // frame (1, 2) arrives at the end
  EXPECT_EQ(contents(w), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_TRUE(w.append(chunk_of(2, 2, 3)).ok());
  EXPECT_EQ(contents(w), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}));
  // The window held (0,0) (1,2) (3,4) (5,6). Frames (7,8) to (11,12) push out the three oldest
  // frames, so (5,6) now comes first.
  EXPECT_TRUE(w.append(chunk_of(3, 2, 7)).ok());  // wraps: the oldest frames go
  EXPECT_EQ(contents(w), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  // The six frames run from 100 to 111, and only the last four frames, 104 to 111, fit.
  EXPECT_TRUE(w.append(chunk_of(6, 2, 100)).ok());  // longer than the window: its last 4 frames
  EXPECT_EQ(contents(w), (std::vector<float>{104, 105, 106, 107, 108, 109, 110, 111}));
  // An empty chunk is accepted and leaves the window as it was.
  EXPECT_TRUE(w.append(chunk_of(0, 2, 0)).ok());
  EXPECT_EQ(contents(w), (std::vector<float>{104, 105, 106, 107, 108, 109, 110, 111}));
}

TEST(SlidingWindow, PiecesGiveTheSameWindowAsOneChunk) {
  const auto whole = chunk_of(50, 2, 1);
  // The piece sizes fall below, at and above the 16-frame window. A size of 7 or 49 leaves a last
  // piece of one frame.
  for (std::size_t piece : {1u, 3u, 7u, 16u, 17u, 49u}) {
    SlidingWindow a(16, 2), b(16, 2);
    ASSERT_TRUE(a.append(whole).ok());
    for (std::size_t f = 0; f < whole.frames; f += piece) {
      // Clips the last piece. With piece 7, f reaches 49 and n becomes 1.
      std::size_t n = std::min(piece, whole.frames - f);
      audio::SampleChunk part;
      part.frames = n;
      part.channels = 2;
      // Samples are interleaved, so frame f starts at index f * 2.
      part.samples.assign(whole.samples.begin() + f * 2, whole.samples.begin() + (f + n) * 2);
      ASSERT_TRUE(b.append(part).ok());
    }
    EXPECT_EQ(contents(a), contents(b)) << piece;
  }
}

TEST(SlidingWindow, NewFramesAreThoseSinceTheLastCopyAtMostAWindow) {
  SlidingWindow w(4, 2);
  // seen is the caller's count of frames already taken, and copy_new moves it forward. out starts
  // with a stale value to show that each copy replaces its contents.
  std::uint64_t seen = 0;
  std::vector<float> out{9};
  struct Step {
    std::size_t frames;  // appended before the copy (0: none)
    float first;
    std::vector<float> copied;
  };
  for (const Step& step : {
           Step{0, 0, {}},
           Step{1, 1, {1, 2}},
           Step{3, 3, {3, 4, 5, 6, 7, 8}},        // wraps in the ring
           Step{0, 0, {}},                        // nothing new
           Step{6, 100, {104, 105, 106, 107, 108, 109, 110, 111}},  // a window's worth only
           Step{2, 20, {20, 21, 22, 23}},
       }) {
    if (step.frames > 0) {
      ASSERT_TRUE(w.append(chunk_of(step.frames, 2, step.first)).ok());
    }
    // copy_new returns frames, not floats, so with two channels the count is half the expected
    // list's size.
    EXPECT_EQ(w.copy_new(&seen, out), step.copied.size() / 2);
    EXPECT_EQ(out, step.copied) << step.first;
  }
  // seen counts every appended frame, 1 + 3 + 6 + 2 = 12, including the two frames of the
  // six-frame chunk that never fit in the window.
  EXPECT_EQ(seen, 12u);
  // Several appends between two copies arrive as one run, oldest first.
  ASSERT_TRUE(w.append(chunk_of(1, 2, 30)).ok());
  ASSERT_TRUE(w.append(chunk_of(1, 2, 40)).ok());
  EXPECT_EQ(w.copy_new(&seen, out), 2u);
  EXPECT_EQ(out, (std::vector<float>{30, 31, 40, 41}));
  // A zero-frame window has nothing to hand out, whatever seen says.
  SlidingWindow empty(0, 2);
  EXPECT_EQ(empty.copy_new(&seen, out), 0u);
}

TEST(SlidingWindow, OtherChannelCountLeavesWindowUnchanged) {
  SlidingWindow w(3, 2);
  ASSERT_TRUE(w.append(chunk_of(3, 2, 1)).ok());
  // A mono chunk sent to a stereo window is refused with InvalidArgument, and the window keeps its
  // three earlier frames.
  auto error = w.append(chunk_of(2, 1, 50));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().kind, vantro::audio::ErrorKind::InvalidArgument);
  EXPECT_NE(error.error().message.find("incompatible shapes"), std::string::npos);
  EXPECT_EQ(contents(w), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(RingSizing, LatencyInFramesTimesChannelsNeverBelowFourDeviceBuffers) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    float latency;
    std::size_t prefill;
  };
  // Prefill is counted in samples, frames times channels. The floor is 40 ms of frames: 44100 *
  // 0.04 = 1764 frames, times 2 channels = 3528. Zero, negative and NaN latency all fall to the
  // floor.
  const std::vector<Case> cases{
      // 5 ms is shorter than four 10 ms device buffers: the floor applies.
      {44100, 2, 5.0f, 3528},
      {48000, 2, 5.0f, 3840},
      {48000, 1, 0.0f, 1920},
      {44100, 2, -3.0f, 3528},
      {44100, 2, std::numeric_limits<float>::quiet_NaN(), 3528},
      // Above the floor the latency decides; 1984.94 frames truncate to 1984.
      {44100, 2, 45.01f, 3968},
      {44100, 2, 50.0f, 4410},
      {48000, 2, 100.0f, 9600},
  };
  for (const auto& c : cases) {
    RingSizing s = ring_sizing({c.rate, c.channels}, c.latency);
    EXPECT_EQ(s.prefill, c.prefill) << c.rate << " Hz " << c.latency << " ms";
    // The ring always holds twice the prefill.
    EXPECT_EQ(s.capacity, 2 * c.prefill);
  }
}

TEST(ReceiveErrors, TextNamesLagOrClosure) {
  // A lag reports how many items were missed, while closure carries no count.
  EXPECT_EQ(chunk_label().line(RecvStatus::Lagged, 12), "output receive error: Lagged(12)");
  EXPECT_EQ(chunk_label().line(RecvStatus::Closed, 0), "output receive error: Closed");
}

}  // namespace
}  // namespace vantro::graph
