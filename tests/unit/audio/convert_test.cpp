// Sample conversions on the audio path.
#include "audio/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "audio/device_io.hpp"
#include "audio/types.hpp"

namespace vantro::audio {
namespace {

// Signed samples are divided by 32768. That maps −32768 to exactly −1 and 32767 to just under 1,
// and 16384 to 0.5.
TEST(Convert, IntegerSamplesAreScaledToUnitRange) {
  struct Case {
    std::int16_t s16;
    float expected;
  };
  for (auto [in, expected] : std::vector<Case>{
           {0, 0.0f}, {-1, -1.0f / 32768}, {-32768, -1.0f}, {32767, 32767.0f / 32768}, {16384, 0.5f}}) {
    EXPECT_EQ(to_float(in), expected) << in;
  }
  struct UCase {
    std::uint16_t u16;
    float expected;
  };
  for (auto [in, expected] : std::vector<UCase>{
           {32768, 0.0f}, {0, -1.0f}, {65535, 32767.0f / 32768}, {40000, 7232.0f / 32768}}) {
    EXPECT_EQ(to_float(in), expected) << in;
  }
}

TEST(Convert, BufferBecomesFramesByChannelsChunk) {
  std::vector<std::int16_t> buffer{0, 16384, -32768, -1, 8192, 32767};
  // Six interleaved samples over 2 channels make 3 frames.
  auto chunk = make_chunk(std::span<const std::int16_t>(buffer), 2);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk.value().frames, 3u);
  EXPECT_EQ(chunk.value().channels, 2);
  EXPECT_EQ(chunk.value().at(0, 1), 0.5f);  // row i is frame i, column j channel j
  EXPECT_EQ(chunk.value().at(1, 0), -1.0f);
  // Frame 2, channel 0 holds 8192, and 8192/32768 = 0.25.
  EXPECT_EQ(chunk.value().at(2, 0), 0.25f);

  std::vector<float> floats{0.1f, -0.7f, 1.5f};  // floats pass unchanged, even out of range
  auto copied = make_chunk(std::span<const float>(floats), 1);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied.value().samples, floats);
}

TEST(Convert, BufferOfPartialFramesIsAnError) {
  std::vector<float> seven(7, 0.0f);
  // A buffer whose length is not a multiple of the channel count is rejected with a message naming
  // the shape.
  auto partial = make_chunk(std::span<const float>(seven), 2);
  ASSERT_FALSE(partial.ok());
  EXPECT_NE(partial.error().message.find("incompatible shape"), std::string::npos);
  // A channel count of zero is rejected as well.
  EXPECT_FALSE(make_chunk(std::span<const float>(seven), 0).ok());

  // An empty buffer is still a valid chunk, holding 0 frames.
  auto empty = make_chunk(std::span<const float>(), 2);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().frames, 0u);
  EXPECT_EQ(empty.value().channels, 2);
}

TEST(Convert, PlaybackFloatsToIntegersInvertsCaptureScaling) {
  std::vector<float> in{0.0f, -1.0f, 0.5f, 32767.0f / 32768, 2.0f, -3.0f,
                        std::numeric_limits<float>::quiet_NaN()};
  std::vector<std::int16_t> s16(in.size());
  to_s16(in, s16.data());
  // Out-of-range values clamp: 2.0 becomes 32767 and −3.0 becomes −32768, while NaN becomes 0.
  // 0.5·32768 gives 16384.
  EXPECT_EQ(s16, (std::vector<std::int16_t>{0, -32768, 16384, 32767, 32767, -32768, 0}));
  std::vector<std::uint16_t> u16(in.size());
  to_u16(in, u16.data());
  // The unsigned output is the signed output plus 32768, so silence is 32768 and NaN maps to it
  // too.
  EXPECT_EQ(u16, (std::vector<std::uint16_t>{32768, 0, 49152, 65535, 65535, 0, 32768}));
}

TEST(Convert, PlaybackBufferTakesSamplesInOrderAndFillsGapsWithSilence) {
  std::deque<float> queue{0.25f, 0.5f, 0.75f};
  SampleSource source = [&]() -> std::optional<float> {
    if (queue.empty()) return std::nullopt;
    float s = queue.front();
    queue.pop_front();
    return s;
  };
  std::vector<float> buffer(5, 9.0f);
  // The source runs dry after three samples, so false is returned. The remaining slots are
  // overwritten with 0, not left at 9.
  EXPECT_FALSE(fill_from_source(buffer, source));
  EXPECT_EQ(buffer, (std::vector<float>{0.25f, 0.5f, 0.75f, 0.0f, 0.0f}));

  queue = {1.0f, 2.0f};
  std::vector<float> exact(2);
  // True is returned only when every slot was filled from the source.
  EXPECT_TRUE(fill_from_source(exact, source));
}

TEST(Convert, RunOfShortPlaybackBuffersIsReportedAsOneEpisode) {
  SampleSource empty = [] { return std::optional<float>(); };
  SampleSource full = [] { return std::optional<float>(0.1f); };
  console::RepeatedLine behind(console::Stream::err, "input stream fell behind");
  std::vector<float> buffer(882, 1.0f);
  ::testing::internal::CaptureStderr();
  // The first short buffer of an episode is written at once, with the latency advice, and the
  // whole buffer is silence.
  fill_playback_buffer(buffer, empty, behind);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "input stream fell behind: try increasing latency\n");
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), 882);

  // The next short buffers within the second are counted, not written; a
  // complete buffer ends the episode with its total.
  ::testing::internal::CaptureStderr();
  fill_playback_buffer(buffer, empty, behind);
  fill_playback_buffer(buffer, empty, behind);
  fill_playback_buffer(buffer, full, behind);
  fill_playback_buffer(buffer, full, behind);
  // The first short call plus the next two make 3 counted times. The first full buffer prints that
  // total, and the second full buffer prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "input stream fell behind: ended after 3 times\n");
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.1f), 882);

  ::testing::internal::CaptureStderr();
  // Once an episode has ended, the next short buffer opens a new one and prints the advice again.
  fill_playback_buffer(buffer, empty, behind);  // a new episode
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "input stream fell behind: try increasing latency\n");
}

TEST(Convert, ErrorsShowVariantAndQuotedText) {
  // The text shows the kind's name followed by the message in quotes, with inner quotes escaped by
  // a backslash.
  EXPECT_EQ((AudioError{AudioError::Kind::Unknown, "bad \"shape\""}.debug_text()),
            "Unknown(\"bad \\\"shape\\\"\")");
  EXPECT_EQ((AudioError{AudioError::Kind::DeviceNotAvailable, "x"}.debug_text()),
            "DeviceNotAvailable(\"x\")");
}

}  // namespace
}  // namespace vantro::audio
