// The subscribers' receive loop over a real broadcast channel on an
// io_context: values in order, loss reported as one episode, the closed
// channel written once, and a consumer that is done ending the loop.
#include <gtest/gtest.h>

#include "text_lines.hpp"

#include <memory>
#include <regex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graph/receive_loop.hpp"

namespace vantro::graph {
namespace {

namespace asio = boost::asio;

using testing_support::split_lines;

TEST(ReceiveLoop, EveryValueInOrderThenTheClosedChannelOnce) {
  for (const auto form : {ReceiveLabel::Form::Debug, ReceiveLabel::Form::Display}) {
    auto [tx, rx] = make_broadcast<int>(8);
    for (int v = 1; v <= 5; ++v) tx.send(v);
    tx.reset();
    std::vector<int> seen;
    asio::io_context io;
    ::testing::internal::CaptureStderr();
    asio::co_spawn(io, for_each_received(std::move(rx), ReceiveLabel{"sub", form}, [&](int v) { seen.push_back(v); }),
                   asio::detached);
    io.run();
    const auto err = split_lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(err, (std::vector<std::string>{form == ReceiveLabel::Form::Debug ? "sub: Closed" : "sub: channel closed"}));
  }
}

TEST(ReceiveLoop, RepeatedLossIsOneEpisode) {
  // A consumer that falls behind again and again: every value it takes that
  // ends a batch lets five more arrive at once, of which the channel (room for
  // two) keeps the last two.
  auto [tx, rx] = make_broadcast<int>(2);
  auto sender = std::make_shared<BroadcastSender<int>>(std::move(tx));
  int next = 0;
  auto send_batch = [&] {
    for (int i = 0; i < 5; ++i) sender->send(++next);
  };
  send_batch();
  std::vector<int> seen;
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  asio::co_spawn(io,
                 for_each_received(std::move(rx), ReceiveLabel{"sub", ReceiveLabel::Form::Display, console::Stream::out},
                                   [&](int v) {
                                     seen.push_back(v);
                                     if (v % 5 != 0) return;
                                     if (v < 20) {
                                       send_batch();
                                     } else {
                                       sender->reset();
                                     }
                                   }),
                 asio::detached);
  io.run();
  const auto out = split_lines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(seen, (std::vector<int>{4, 5, 9, 10, 14, 15, 19, 20}));
  // One episode: its first line, its end, then the closed channel. A machine
  // slow enough to pass a second inside it may add summaries, or even end the
  // episode early and start another; never a line per loss.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back(), "sub: channel closed");
  const std::regex summary("sub: repeated [0-9]+ more times");
  const std::regex ended("sub: ended after ([0-9]+) times");
  int losses = 0, episodes = 0;
  bool in_episode = false;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    std::smatch m;
    if (out[i] == "sub: channel lagged by 3") {
      EXPECT_FALSE(in_episode) << "a second first line inside an episode";
      in_episode = true;
      ++episodes;
    } else if (std::regex_match(out[i], m, ended)) {
      EXPECT_TRUE(in_episode);
      in_episode = false;
      losses += std::stoi(m[1]);
    } else {
      EXPECT_TRUE(in_episode && std::regex_match(out[i], summary)) << out[i];
    }
  }
  EXPECT_FALSE(in_episode);
  EXPECT_EQ(losses, 4);
  EXPECT_GE(episodes, 1);
}

TEST(ReceiveLoop, AConsumerThatIsDoneEndsTheLoopWithTheChannelOpen) {
  auto [tx, rx] = make_broadcast<int>(8);
  auto rx2 = tx.subscribe();
  for (int v = 1; v <= 5; ++v) tx.send(v);
  std::vector<int> plain, awaited;
  asio::io_context io;
  ::testing::internal::CaptureStderr();
  asio::co_spawn(io, for_each_received(std::move(rx), ReceiveLabel{"sub"}, [&](int v) {
                   plain.push_back(v);
                   return v < 3;
                 }),
                 asio::detached);
  asio::co_spawn(io,
                 for_each_received(std::move(rx2), ReceiveLabel{"sub"},
                                   [&](int v) -> asio::awaitable<bool> {
                                     awaited.push_back(v);
                                     co_return v < 2;
                                   }),
                 asio::detached);
  // Both loops end on their own although the sender lives: run() returns.
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(plain, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(awaited, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vantro::graph
