// Where a network sender stands, as the session description shows it: the
// name that does not resolve, the receiver that refuses, and the return to
// a clean state once frames go out again. Real sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>

#include "hardware/network_sender.hpp"

namespace vantro::hardware {
namespace {

namespace asio = boost::asio;
using Phase = LightState::Phase;

// Runs the io_context until `done` holds (sending a frame each turn, as an
// output does at its cadence); false after a generous time-out.
bool run_until(asio::io_context& io, NetworkSender& sender, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    sender.send(Frame(3, Rgb{1, 2, 3}));
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(NetworkSenderState, NameThatDoesNotResolveIsRetrying) {
  asio::io_context io;
  NetworkOutput out;
  out.host = "no-such-host.invalid";
  NetworkSenderOptions options;
  options.retry_interval = std::chrono::milliseconds(50);
  auto sender = NetworkSender::start(io.get_executor(), out, options);
  EXPECT_EQ(sender->state()->get().phase, Phase::Connecting);
  ASSERT_TRUE(run_until(io, *sender, [&] { return sender->state()->get().phase == Phase::Retrying; }));
  EXPECT_EQ(sender->state()->get().error.rfind("could not resolve ddp://no-such-host.invalid:4048: ", 0), 0u)
      << sender->state()->get().error;
  sender->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

TEST(NetworkSenderState, RefusalIsTheProblemUntilFramesGoOutAgain) {
  asio::io_context io;
  asio::ip::udp::socket receiver(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = receiver.local_endpoint().port();
  NetworkOutput out;
  out.host = "127.0.0.1";
  out.port = port;
  NetworkSenderOptions options;
  options.quiet_to_clear = std::chrono::milliseconds(0);
  auto sender = NetworkSender::start(io.get_executor(), out, options);
  ASSERT_TRUE(run_until(io, *sender, [&] { return sender->state()->get().phase == Phase::Running; }));
  EXPECT_EQ(sender->state()->get().error, "");

  receiver.close();  // the kernel now answers "port unreachable"
  ASSERT_TRUE(run_until(io, *sender, [&] { return !sender->state()->get().error.empty(); }));
  EXPECT_EQ(sender->state()->get().error,
            "failed to send frames to ddp://127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(sender->state()->get().phase, Phase::Running) << "frames are still sent";

  asio::ip::udp::socket back(io, {asio::ip::address_v4::loopback(), port});
  ASSERT_TRUE(run_until(io, *sender, [&] { return sender->state()->get().error.empty(); }));
  sender->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace vantro::hardware
