// What network LED outputs cost: N outputs of L LEDs each, every one fed an
// analysis result 60 times a second, rendered (spectrum effect), shaped and
// sent as DDP to receivers on loopback that count what arrives. Prints the
// CPU the process used, as a share of one core, beside the same run with
// no outputs (the cadence timer alone). Goal: four outputs of 300 LEDs add
// at most 3% of a core.
//
//   bench_network_lights [SECONDS=10] [OUTPUTS=4] [LEDS=300] [shaped]
//
// "shaped" switches auto gain, gamma, a power budget and a 100 ms delay on.
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardware/network_light.hpp"

namespace asio = boost::asio;
using namespace vantro::hardware;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A result whose bands move, so every frame differs.
proto::audio::analysis::AudioAnalysisResult result(int k) {
  proto::audio::analysis::AudioAnalysisResult r;
  auto* s = r.mutable_spectral();
  s->set_volume(0.3f + 0.3f * std::sin(k * 0.05f));
  for (int i = 0; i < 24; ++i) s->add_bands(0.5f + 0.5f * std::sin(k * 0.1f + i));
  return r;
}

struct Receiver {
  asio::ip::udp::socket socket;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(2048);
  std::atomic<std::uint64_t> frames{0};

  explicit Receiver(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  void receive() {
    socket.async_receive(asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      if (n >= 10 && (buffer[0] & 0x01)) frames.fetch_add(1, std::memory_order_relaxed);
      receive();
    });
  }
};

struct Run {
  double cpu_share;
  std::uint64_t frames;
};

Run run(double seconds, int outputs, std::size_t leds, bool shaped) {
  asio::io_context io;       // the server's io threads: outputs and cadence
  asio::io_context rx_io;    // the receivers, on a thread of their own
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<NetworkLight>> lights;
  for (int i = 0; i < outputs; ++i) {
    receivers.push_back(std::make_unique<Receiver>(rx_io));
    receivers.back()->receive();
    NetworkOutput out;
    out.protocol = NetworkProtocol::ddp;
    out.host = "127.0.0.1";
    out.port = receivers.back()->socket.local_endpoint().port();
    Shaping shaping;
    if (shaped) {
      shaping.auto_gain = AutoGainOptions{};
      shaping.gamma = 2.2f;
      shaping.limits.budget_milliamps = 2000;
      shaping.delay = std::chrono::milliseconds(100);
    }
    lights.push_back(NetworkLight::start(io.get_executor(), out,
                                         LightPipeline(effects::SpectrumOptions{}, leds, shaping)));
  }
  asio::steady_timer cadence(io);
  const auto period = std::chrono::microseconds(16667);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int k = 0;
  auto next = Clock::now();
  std::function<void()> tick = [&] {
    if (Clock::now() >= end) {
      for (auto& l : lights) l->stop();
      return;
    }
    const auto r = result(k++);
    for (auto& l : lights) l->push(r);
    next += period;
    cadence.expires_at(next);
    cadence.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  };
  auto rx_guard = asio::make_work_guard(rx_io);
  std::thread rx_thread([&] { rx_io.run(); });
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  asio::post(io, tick);
  io.run();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  rx_guard.reset();
  rx_io.stop();
  rx_thread.join();
  std::uint64_t frames = 0;
  for (auto& r : receivers) frames += r->frames.load();
  return {cpu / wall, frames};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int outputs = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t leds = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 300;
  const bool shaped = argc > 4 && std::string(argv[4]) == "shaped";
  const Run base = run(seconds, 0, leds, false);
  const Run with = run(seconds, outputs, leds, shaped);
  std::printf("cadence alone: %.2f%% of a core\n", 100 * base.cpu_share);
  std::printf("%d outputs x %zu LEDs%s: %.2f%% of a core, %.2f%% more; %llu frames received (%.1f a second each)\n",
              outputs, leds, shaped ? " (shaped)" : "", 100 * with.cpu_share, 100 * (with.cpu_share - base.cpu_share),
              static_cast<unsigned long long>(with.frames), with.frames / seconds / std::max(outputs, 1));
  return 0;
}
