// A test tool: one NetworkSender in a process of its own, driven by lines on
// standard input, so end-to-end tests can put real receivers (a Python
// package's, or a parser of their own) on the other end and read the
// sender's console lines from its standard output.
//
//   network_sender_driver PROTOCOL HOST PORT LEDS [UNIVERSE [multicast INTERFACE]]
//
// Commands: "stream" sends a frame every 16 ms, numbered from 0 on; "pause"
// stops streaming; "stop" stops the sender, waits until it has finished
// (E1.31 termination included), prints "stopped" and exits.
// Frame k, LED i: (k mod 256, k / 256 mod 256, i mod 256).
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "core/console.hpp"
#include "hardware/network_sender.hpp"

namespace asio = boost::asio;
using namespace vantro;
using namespace vantro::hardware;

namespace {

Frame pattern(std::uint32_t k, std::size_t leds) {
  Frame f(leds);
  for (std::size_t i = 0; i < leds; ++i) {
    f[i] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(i)};
  }
  return f;
}

struct Streamer {
  asio::steady_timer timer;
  std::shared_ptr<NetworkSender> sender;
  std::size_t leds;
  std::uint32_t next = 0;
  bool on = false;

  void tick() {
    if (!on) return;
    sender->send(pattern(next++, leds));
    timer.expires_after(std::chrono::milliseconds(16));
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: network_sender_driver PROTOCOL HOST PORT LEDS [UNIVERSE [multicast INTERFACE]]\n";
    return 2;
  }
  const auto protocol = network_protocol_named(argv[1]);
  if (!protocol) {
    std::cerr << "unknown protocol\n";
    return 2;
  }
  NetworkOutput out;
  out.protocol = *protocol;
  out.host = argv[2];
  out.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  if (argc > 5) out.universe = static_cast<std::uint16_t>(std::atoi(argv[5]));
  out.multicast = argc > 6 && std::string(argv[6]) == "multicast";
  if (argc > 7) out.multicast_interface = argv[7];
  const auto leds = static_cast<std::size_t>(std::atoi(argv[4]));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  Streamer streamer{asio::steady_timer(io), NetworkSender::start(io.get_executor(), out), leds};
  std::thread runner([&] { io.run(); });
  console::out("ready");

  auto on_io = [&](auto f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stream") {
      on_io([&] {
        if (!streamer.on) {
          streamer.on = true;
          streamer.tick();
        }
      });
    } else if (line == "pause") {
      on_io([&] {
        streamer.on = false;
        streamer.timer.cancel();
      });
    } else if (line == "stop") {
      break;
    }
  }
  on_io([&] {
    streamer.on = false;
    streamer.timer.cancel();
    streamer.sender->stop();
    streamer.sender.reset();
  });
  guard.reset();
  runner.join();  // returns once the sender's last handlers have run
  console::out("stopped");
  return 0;
}
