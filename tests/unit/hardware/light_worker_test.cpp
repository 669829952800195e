// The light thread against the firmware emulator: the queue created full of
// black, colours in order, sleeping while idle, losing and finding the
// device again, and stopping.
#include <gtest/gtest.h>

#include "text_lines.hpp"
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "fake_led_device.hpp"
#include "hardware/light_worker.hpp"

namespace vantro::hardware {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::DeviceState;
using testing::FakeLedDevice;

Lights lights_for(const std::string& path) { return {path, {{6, 60}}}; }

LightOptions quick(std::chrono::milliseconds reopen = 100ms) {
  LightOptions o;
  // Every answer of the emulator gets generous time (a loaded machine may
  // stall it); the drain only needs the emulator's silence.
  o.settings.timeout = 5s;
  o.pacing = {20ms, 20ms, 20s, 200ms};
  o.reopen_interval = reopen;
  return o;
}

using testing_support::split_lines;

std::size_t count_prefix(const std::vector<std::string>& ls, const std::string& prefix) {
  return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// CPU time of the whole process (every thread), in seconds.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const Color kBlack{0, 0, 0};

// Waits (generously) until the worker's state is in `phase`; the state as
// last seen.
LightState::Snapshot wait_for_phase(const LightWorker& worker, LightState::Phase phase) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto now = worker.state()->get();
  while (now.phase != phase && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    now = worker.state()->get();
  }
  return now;
}

TEST(LightWorker, FiveBlackFramesThenTheColoursPushed) {
  FakeLedDevice device;
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()), quick());
  // The queue starts full: until the device is configured (which takes at
  // least the drain's quiet time) every colour is dropped.
  EXPECT_FALSE(worker->push_color({7, 7, 7}));
  ASSERT_TRUE(device.wait_for_colors(5));
  const auto running = worker->state()->get();
  EXPECT_EQ(running.phase, LightState::Phase::Running);
  EXPECT_EQ(running.error, "");
  ASSERT_TRUE(worker->push_color({1, 2, 3}));
  ASSERT_TRUE(worker->push_color({4, 5, 6}));
  ASSERT_TRUE(device.wait_for_colors(7));
  worker->stop();
  ::testing::internal::GetCapturedStdout();

  const auto state = device.state();
  EXPECT_EQ(state.colors, (std::vector<Color>{kBlack, kBlack, kBlack, kBlack, kBlack, {1, 2, 3}, {4, 5, 6}}));
  const Bytes start = {0x00, 0x02, 0x01, 0, 0, 0, 0x06, 0x3C, 0, 0, 0, 0x03, 0, 0, 0};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), state.received.begin()));
  EXPECT_TRUE(worker->finished());
}

TEST(LightWorker, MapsSpectralResults) {
  FakeLedDevice device;
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()), quick());
  ASSERT_TRUE(device.wait_for_colors(5));
  proto::audio::analysis::AudioAnalysisResult tempo;
  tempo.mutable_bpm()->set_bpm(128.0f);
  EXPECT_FALSE(worker->push_result(tempo));
  proto::audio::analysis::AudioAnalysisResult spectral;
  spectral.mutable_spectral()->set_volume(0.8f);
  for (int i = 0; i < 24; ++i) spectral.mutable_spectral()->add_bands(i < 8 ? 1.0f : 0.0f);
  EXPECT_TRUE(worker->push_result(spectral));
  ASSERT_TRUE(device.wait_for_colors(6));
  worker.reset();  // the destructor stops and joins
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(device.state().colors.back(), (Color{255, 0, 0}));
}

TEST(LightWorker, SleepsWhileNoColoursArrive) {
  FakeLedDevice device;
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()), quick());
  ASSERT_TRUE(device.wait_for_colors(5));
  // A light thread that polled the empty queue would burn about a second
  // of CPU here.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double used = cpu_seconds() - before;
  worker->stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(used, 0.1);
}

TEST(LightWorker, MissingPortIsReportedOnceAndFoundWhenItAppears) {
  FakeLedDevice device;
  device.vanish();
  ::testing::internal::CaptureStdout();
  // The real reopen interval: about once a second.
  auto worker = LightWorker::start(lights_for(device.path()), quick(1000ms));
  const double before = cpu_seconds();
  // Observation window: long enough for two reopen attempts.
  std::this_thread::sleep_for(2500ms);
  const double used = cpu_seconds() - before;
  const auto missing = wait_for_phase(*worker, LightState::Phase::Retrying);
  EXPECT_EQ(missing.phase, LightState::Phase::Retrying);
  EXPECT_EQ(missing.error, "error: serial port is not available: No such file or directory");
  device.restore();
  ASSERT_TRUE(device.wait_for_colors(5));
  // Found again: the old problem is cleared.
  const auto found = worker->state()->get();
  EXPECT_EQ(found.phase, LightState::Phase::Running);
  EXPECT_EQ(found.error, "");
  worker->stop();
  const auto out = split_lines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(count_prefix(out, "error: serial port is not available: No such file or directory"), 1u);
  // One attempt at start, one when the port is back: the search in between is quiet.
  EXPECT_EQ(count_prefix(out, "opening serial port: "), 2u);
  EXPECT_EQ(count_prefix(out, "device is configured..."), 1u);
  EXPECT_LT(used, 0.25);
}

TEST(LightWorker, VanishedDeviceIsReportedOnceAndReconnected) {
  FakeLedDevice device;
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()), quick());
  ASSERT_TRUE(device.wait_for_colors(5));
  device.vanish();
  ASSERT_TRUE(worker->push_color({1, 1, 1}));  // finds the device gone
  const auto gone = wait_for_phase(*worker, LightState::Phase::Retrying);
  EXPECT_EQ(gone.phase, LightState::Phase::Retrying);
  EXPECT_EQ(gone.error.rfind("failed to update color: IO error: ", 0), 0u) << gone.error;
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1s);  // observation window while it is away
  const double used = cpu_seconds() - before;
  device.restore();
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return s.configurations == 2; }));
  ASSERT_TRUE(worker->push_color({2, 2, 2}));
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return !s.colors.empty() && s.colors.back() == Color{2, 2, 2}; }));
  worker->stop();
  const auto out = split_lines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(count_prefix(out, "failed to update color: IO error: "), 1u);
  EXPECT_EQ(count_prefix(out, "opening serial port: "), 2u);
  EXPECT_EQ(count_prefix(out, "device is configured..."), 2u);
  EXPECT_EQ(device.state().connects, 2);
  EXPECT_LT(used, 0.1);
}

// Where `needle` first occurs in `hay` at or after `from`; npos if nowhere.
std::size_t find_bytes(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string::npos;
  const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

TEST(LightWorker, DeviceThatNeverFallsSilentStillGetsConfigurationAndColours) {
  DeviceScript script;
  script.chatter = {0x77};
  FakeLedDevice device(script);
  LightOptions options = quick();
  // The emulator chatters every 5 ms: only a stall of a whole second would
  // look like silence.
  options.pacing.drain_quiet = 1s;
  options.pacing.drain_limit = 3s;
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()), options);
  // The drain gives up at its limit and the thread goes on as after any
  // failed handshake: it configures and sends the queued colours.
  const Bytes init = {0x02, 0x01, 0, 0, 0};
  const Bytes black = {0x03, 0, 0, 0};
  ASSERT_TRUE(device.wait_until([&](const DeviceState& s) {
    const auto at = find_bytes(s.received, init);
    return at != std::string::npos && find_bytes(s.received, black, at + init.size()) != std::string::npos;
  }));
  // Running, with the unanswered handshake still shown.
  const auto running = wait_for_phase(*worker, LightState::Phase::Running);
  EXPECT_EQ(running.phase, LightState::Phase::Running);
  EXPECT_EQ(running.error, "connect failed: device did not fall silent within 3 s after connecting");
  worker->stop();
  const auto out = split_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(count_prefix(out, "connect failed: device did not fall silent within 3 s after connecting"), 1u);
  EXPECT_EQ(count_prefix(out, "drained input buffer"), 0u);
  EXPECT_EQ(device.state().received.front(), 0x00);  // the handshake came first
}

TEST(LightWorker, PathThatIsNoTerminalEndsTheThread) {
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for("/dev/null"), quick());
  ASSERT_TRUE(worker->wait_finished(20s));
  const auto out = split_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(out, (std::vector<std::string>{"opening serial port: \"/dev/null\"",
                                           "error: serial port configuration failed: not a terminal device"}));
  // Nobody takes colours any more: the queue stays full.
  EXPECT_FALSE(worker->push_color({1, 2, 3}));
  const auto failed = worker->state()->get();
  EXPECT_EQ(failed.phase, LightState::Phase::Failed);
  EXPECT_EQ(failed.error, "error: serial port configuration failed: not a terminal device");
}

TEST(LightWorker, StopEndsAHandshakeInProgress) {
  DeviceScript script;
  script.connect_answers = {std::uint8_t{0x00}};  // never ready
  FakeLedDevice device(script);
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()));  // the real 10 s time-outs
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return s.connects >= 1; }));
  worker->stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(worker->finished());
  worker->stop();  // idempotent
}

// Last in this file: it marks the process as exiting.
TEST(LightWorker, ProcessExitStopsWorkersNobodyStopped) {
  DeviceScript script;
  script.connect_answers = {std::uint8_t{0x00}};
  FakeLedDevice device(script);
  ::testing::internal::CaptureStdout();
  auto worker = LightWorker::start(lights_for(device.path()));
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return s.connects >= 1; }));
  exit_hooks::run_all();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(worker->finished());
}

}  // namespace
}  // namespace vantro::hardware
