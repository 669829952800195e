// How fast colours reach an LED device, and what the light thread costs
// while no colours come.
//
//   BM_TransportRoundTrip   baseline: 4 bytes out, 1 byte back through the
//                           terminal transport alone
//   BM_UpdateColor          one colour frame and its ACK through the controller
//   BM_WorkerMaxThroughput  colours delivered per second when the producer
//                           pushes as fast as the queue takes them
//   BM_WorkerAtCadence      colours delivered per second when a result comes
//                           every 16 ms (the analysis cadence); goal >= 55
//   BM_WorkerIdleCpu        CPU of the process while the light thread waits
//                           for colours; goal < 1% of a core
//
// The emulated device is prompt (it acknowledges at once) unless the name
// says "wire": then each frame costs what 5 bytes at 115200 baud and
// refreshing 60 LEDs cost on real hardware (about 0.43 ms + 1.8 ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "fake_led_device.hpp"
#include "hardware/light_worker.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantro::hardware;
using testing::DeviceScript;
using testing::DeviceState;
using testing::FakeLedDevice;
using Clock = std::chrono::steady_clock;

constexpr auto kWireDelay = std::chrono::microseconds(430 + 1800);

DeviceScript script(bool wire) {
  DeviceScript s;
  s.record_events = false;
  if (wire) s.color_delay = kWireDelay;
  return s;
}

Lights lights_for(const std::string& path) { return {path, {{6, 60}}}; }

LightOptions quick() {
  LightOptions o;
  o.pacing = {10ms, 10ms, 20s, 200ms};  // a short drain after the handshake
  return o;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double g_baseline_ns = 0;

void BM_TransportRoundTrip(benchmark::State& state) {
  FakeLedDevice device(script(false));
  SerialSettings settings;
  auto port = SerialPort::open(device.path(), settings);
  if (!port) return state.SkipWithError(port.error().display().c_str());
  const auto frame = encode_color_frame({1, 2, 3});
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!port.value().write_all(frame).ok() || !port.value().read_byte()) return state.SkipWithError("I/O failed");
  }
  g_baseline_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

void BM_UpdateColor(benchmark::State& state) {
  FakeLedDevice device(script(false));
  auto c = LEDSerialController::create(lights_for(device.path()), SerialSettings{});
  if (!c) return state.SkipWithError(c.error().display().c_str());
  if (!c.value().configure().ok()) return state.SkipWithError("configure failed");
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!c.value().update_color({10, 20, 30}).ok()) return state.SkipWithError("update_color failed");
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["colours_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  if (g_baseline_ns > 0) state.counters["x_baseline_time"] = ns / g_baseline_ns;
}
BENCHMARK(BM_UpdateColor)->UseRealTime();

// Starts a worker and waits until the five initial colours have arrived.
std::shared_ptr<LightWorker> ready_worker(const FakeLedDevice& device) {
  auto w = LightWorker::start(lights_for(device.path()), quick());
  if (!device.wait_for_colors(5, 20s)) return nullptr;
  return w;
}

void BM_WorkerMaxThroughput(benchmark::State& state) {
  const bool wire = state.range(0) != 0;
  FakeLedDevice device(script(wire));
  auto worker = ready_worker(device);
  if (!worker) return state.SkipWithError("device not ready");
  std::size_t pushed = 0, dropped = 0;
  double seconds = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    const std::size_t before = device.state().color_count;
    const auto start = Clock::now();
    const auto end = start + 2s;
    std::uint8_t v = 0;
    while (Clock::now() < end) {
      if (worker->push_color({v, v, v})) {
        ++pushed;
        ++v;
      } else {
        ++dropped;
        std::this_thread::yield();
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    delivered += device.state().color_count - before;
  }
  worker->stop();
  state.counters["colours_per_s"] = delivered / seconds;
  state.counters["pushes_refused"] = static_cast<double>(dropped);
}
BENCHMARK(BM_WorkerMaxThroughput)->ArgName("wire")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_WorkerAtCadence(benchmark::State& state) {
  const bool wire = state.range(0) != 0;
  FakeLedDevice device(script(wire));
  auto worker = ready_worker(device);
  if (!worker) return state.SkipWithError("device not ready");
  double seconds = 0;
  std::size_t delivered = 0, offered = 0, dropped = 0;
  for (auto _ : state) {
    const std::size_t before = device.state().color_count;
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; i < 250; ++i) {  // 4 s of results, one every 16 ms
      next += 16ms;
      std::this_thread::sleep_until(next);
      ++offered;
      if (!worker->push_color({static_cast<std::uint8_t>(i), 0, 0})) ++dropped;
    }
    // Count what has arrived once the last one has had time to be acknowledged.
    device.wait_until([&](const DeviceState& s) { return s.color_count - before >= offered - dropped; }, 1s);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    delivered += device.state().color_count - before;
  }
  worker->stop();
  state.counters["colours_per_s"] = delivered / seconds;
  state.counters["offered_per_s"] = offered / seconds;
  state.counters["dropped"] = static_cast<double>(dropped);
  std::printf("cadence (%s device): %.1f colours/s delivered of %.1f offered (goal >= 55), %zu dropped\n",
              wire ? "wire-paced" : "prompt", delivered / seconds, offered / seconds, dropped);
}
BENCHMARK(BM_WorkerAtCadence)->ArgName("wire")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_WorkerIdleCpu(benchmark::State& state) {
  FakeLedDevice device(script(false));
  auto worker = ready_worker(device);
  if (!worker) return state.SkipWithError("device not ready");
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    cpu += cpu_seconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  worker->stop();
  state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  std::printf("idle: process CPU %.4f%% of a core over %.1f s (light thread, emulator and this thread; goal < 1%%)\n",
              100.0 * cpu / wall, wall);
}
BENCHMARK(BM_WorkerIdleCpu)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
