// The strip preview board: frames kept at most 20 a second per light, each
// viewer sent every newer frame once, in the wire form of the update.
#include <gtest/gtest.h>

#include "server/light_preview.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using hardware::Frame;
using hardware::Rgb;

TEST(PreviewBoard, KeepsAtMostTwentyFramesASecondAndSendsEachViewerEveryNewerOne) {
  PreviewBoard board;
  const auto a = board.add("ddp://10.0.0.7:4048");
  const auto b = board.add("/dev/ttyUSB0");
  PreviewBoard::Seen first, second;
  EXPECT_TRUE(board.newer(first).empty()) << "nothing posted yet";

  const auto t0 = PreviewBoard::Clock::time_point{} + 1h;
  board.post(a, Frame{{1, 2, 3}, {4, 5, 6}}, t0);
  board.post(a, Frame{{9, 9, 9}, {9, 9, 9}}, t0 + 49ms);  // too soon: dropped
  auto got = board.newer(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].output(), "ddp://10.0.0.7:4048");
  EXPECT_EQ(got[0].leds(), 2u);
  EXPECT_EQ(got[0].rgb(), std::string("\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_TRUE(board.newer(first).empty()) << "each frame once";

  board.post(a, Frame{{7, 8, 9}}, t0 + 50ms);
  board.post(b, Frame(3, Rgb{255, 0, 0}), t0 + 50ms);
  got = board.newer(first);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rgb(), "\x07\x08\x09");
  EXPECT_EQ(got[1].output(), "/dev/ttyUSB0");
  EXPECT_EQ(got[1].rgb(), std::string("\xff\0\0\xff\0\0\xff\0\0", 9));
  // A viewer that looks later gets only the newest frame of each light.
  got = board.newer(second);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rgb(), "\x07\x08\x09");

  board.remove(a);
  board.post(a, Frame{{1, 1, 1}}, t0 + 1s);
  board.post(b, Frame{{2, 2, 2}}, t0 + 1s);
  got = board.newer(first);
  ASSERT_EQ(got.size(), 1u) << "a removed light posts nothing";
  EXPECT_EQ(got[0].output(), "/dev/ttyUSB0");
}

}  // namespace
}  // namespace vantro
