// A test tool: one NetworkSender in a process of its own, driven by lines on
// standard input, so end-to-end tests can put real receivers (a Python
// package's, or a parser of their own) on the other end and read the
// sender's console lines from its standard output.
//
//   network_sender_driver PROTOCOL HOST PORT LEDS [KEY=VALUE ...]
//     universe=N        first universe (E1.31, Art-Net)
//     multicast=ADDR    E1.31 multicast, sent from the interface ADDR
//     effect=NAME       frames from a scripted analysis result through a
//                       NetworkLight (effect, shaping, delay) instead of the
//                       numbered pattern; with delay_ms=N, max_brightness=N,
//                       gamma=G, auto_gain=1
//
// Commands: "stream" sends a frame (or feeds a result) every 16 ms, numbered
// from 0 on; "pause" stops streaming; "stop" stops the sender, waits until it
// has finished (E1.31 termination included), prints "stopped" and exits.
// Pattern frame k, LED i: (k mod 256, k / 256 mod 256, i mod 256). Scripted
// result: volume 0.8, the low third of 24 bands at 1, the middle at 0.5, the
// high at 0.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/console.hpp"
#include "hardware/network_light.hpp"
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

proto::audio::analysis::AudioAnalysisResult scripted_result() {
  proto::audio::analysis::AudioAnalysisResult r;
  auto* s = r.mutable_spectral();
  s->set_volume(0.8f);
  for (int i = 0; i < 24; ++i) s->add_bands(i < 8 ? 1.0f : (i < 16 ? 0.5f : 0.0f));
  return r;
}

struct Streamer {
  asio::steady_timer timer;
  std::shared_ptr<NetworkSender> sender;  // pattern frames
  std::shared_ptr<NetworkLight> light;    // or scripted results
  std::size_t leds;
  std::uint32_t next = 0;
  bool on = false;

  void tick() {
    if (!on) return;
    if (light) {
      light->push(scripted_result());
    } else {
      sender->send(pattern(next++, leds));
    }
    timer.expires_after(std::chrono::milliseconds(16));
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: network_sender_driver PROTOCOL HOST PORT LEDS [KEY=VALUE ...]\n";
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
  const auto leds = static_cast<std::size_t>(std::atoi(argv[4]));
  std::optional<effects::Effect::Options> effect;
  Shaping shaping;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "universe") out.universe = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "multicast") out.multicast = true, out.multicast_interface = value;
    else if (key == "effect") effect = effects::effect_named(value);
    else if (key == "delay_ms") shaping.delay = std::chrono::milliseconds(std::stoi(value));
    else if (key == "max_brightness") shaping.limits.max_brightness = static_cast<std::uint8_t>(std::stoi(value));
    else if (key == "gamma") shaping.gamma = std::stof(value);
    else if (key == "auto_gain") shaping.auto_gain = AutoGainOptions{};
    else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  Streamer streamer{asio::steady_timer(io), nullptr, nullptr, leds};
  if (effect) {
    streamer.light = NetworkLight::start(io.get_executor(), out, LightPipeline(*effect, leds, shaping));
  } else {
    streamer.sender = NetworkSender::start(io.get_executor(), out);
  }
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
    if (streamer.light) streamer.light->stop();
    if (streamer.sender) streamer.sender->stop();
    streamer.sender.reset();
    streamer.light.reset();
  });
  guard.reset();
  runner.join();  // returns once the sender's last handlers have run
  console::out("stopped");
  return 0;
}
