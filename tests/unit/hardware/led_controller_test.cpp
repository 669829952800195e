// LEDSerialController against the firmware emulator on a real
// pseudo-terminal: the bytes on the wire, the echo checks, the ACK wait, the
// handshake's retries and time-outs, hang-ups, and what paths may be opened.
#include <gtest/gtest.h>

#include "text_lines.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "fake_led_device.hpp"
#include "hardware/led_controller.hpp"

namespace vantro::hardware {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::DeviceState;
using testing::FakeLedDevice;

// Each (pin, num_lights) pair becomes one strip, kept in order, so the configuration bytes on the
// wire follow the order of the list; the default is one strip on pin 6 with 60 lights.
Lights lights_for(const std::string& path, std::vector<std::pair<int, int>> strips = {{6, 60}}) {
  Lights l{path, {}};
  for (auto [pin, num] : strips) l.strips.push_back({pin, num});
  return l;
}

// Every answer of the emulator gets generous time (a loaded machine may stall
// it); tests of silence and time-outs give their own, short time-out.
SerialSettings quick(std::chrono::milliseconds timeout = 5s) {
  // Only the read time-out differs from a default SerialSettings.
  SerialSettings s;
  s.timeout = timeout;
  return s;
}

// The chatter test copies these and replaces only drain_quiet and drain_limit, so every other wait
// keeps the short values given here.
constexpr ConnectPacing kQuickPacing{20ms, 20ms, 20s, 200ms};

using testing_support::split_lines;

// Throws instead of using ASSERT, since gtest's ASSERT macros only work in functions returning
// void; the exception fails the test with the error's display text.
LEDSerialController open_or_fail(const Lights& lights, SerialSettings settings = quick(),
                                 const Interrupt* interrupt = nullptr) {
  auto c = LEDSerialController::create(lights, settings, kQuickPacing, interrupt);
  if (!c) throw std::runtime_error("create failed: " + c.error().display());
  return std::move(c.value());
}

// The wire trace reads: 00 is CONNECT; 02 is INIT, followed by the strip count 1 as a
// little-endian i32 (01 00 00 00), pin 06, and 60 lights (3C 00 00 00); then 03 is DATA with 255,
// 128, 0 sent as FF 80 00.
TEST(LedController, HandshakeConfigurationAndColourOnTheWire) {
  DeviceScript script;
  script.after_connect = {0x04, 0x05, 0x77};  // start-up chatter, drained
  FakeLedDevice device(script);
  ::testing::internal::CaptureStdout();
  auto c = open_or_fail(lights_for(device.path()));
  ASSERT_TRUE(c.connect().ok());
  ASSERT_TRUE(c.configure().ok());
  ASSERT_TRUE(c.update_color({255, 128, 0}).ok());
  // Output is captured across all three calls, so the five lines must appear in exactly this
  // order, with the drain line between the handshake and the configuration.
  const auto out = split_lines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(device.state().received,
            (Bytes{0x00, 0x02, 0x01, 0, 0, 0, 0x06, 0x3C, 0, 0, 0, 0x03, 0xFF, 0x80, 0x00}));
  EXPECT_EQ(out, (std::vector<std::string>{"opening serial port: \"" + device.path() + "\"", "waiting for device ...",
                                           "connected to device", "drained input buffer",
                                           "device is configured..."}));
}

// Each row gets a fresh device and never calls connect(), so received holds only the
// configuration; 300 is 0x012C, sent as 2C 01 00 00, and pin -1 is sent as FF.
TEST(LedController, ConfigurationsThatSucceed) {
  const std::vector<std::pair<std::vector<std::pair<int, int>>, Bytes>> table = {
      {{}, {0x02, 0, 0, 0, 0}},
      {{{-1, 300}}, {0x02, 1, 0, 0, 0, 0xFF, 0x2C, 0x01, 0, 0}},
      {{{6, 60}, {7, 1}}, {0x02, 2, 0, 0, 0, 0x06, 0x3C, 0, 0, 0, 0x07, 1, 0, 0, 0}},
  };
  for (const auto& [strips, bytes] : table) {
    FakeLedDevice device;
    auto c = open_or_fail(lights_for(device.path(), strips));
    ::testing::internal::CaptureStdout();
    const auto s = c.configure();
    ::testing::internal::GetCapturedStdout();
    // error() is only read when the status failed.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    EXPECT_EQ(device.state().received, bytes);
    EXPECT_EQ(device.state().configurations, 1);
  }
}

// Each row records how far the host got before it stopped: a pin that does not fit is caught after
// the count is sent, a bad count echo stops before the first pin, and a bad pin echo stops before
// num_lights.
TEST(LedController, ConfigurationFailures) {
  struct Case {
    const char* name;
    DeviceScript script;
    std::vector<std::pair<int, int>> strips;
    std::string error;
    Bytes sent;
  };
  DeviceScript echo3;
  echo3.num_strips_echo = 3;
  DeviceScript pin7;
  pin7.pin_echo = 7;
  DeviceScript lights61;
  lights61.num_lights_echo = 61;
  const std::vector<Case> table = {
      {"pin 200", {}, {{200, 60}}, "data pin (200) of strip 0 does not fit i8", {0x02, 1, 0, 0, 0}},
      {"two strips echoed as three",
       echo3,
       {{6, 60}, {7, 10}},
       "out of sync: received unexpected value from device setting num_strips (3 but expected 2)",
       {0x02, 2, 0, 0, 0}},
      {"wrong pin echo",
       pin7,
       {{6, 60}},
       "out of sync: received unexpected value from device setting pin for strip 0 (got 7 but expected 6)",
       {0x02, 1, 0, 0, 0, 0x06}},
      {"wrong num_lights echo",
       lights61,
       {{6, 60}},
       "out of sync: received unexpected value from device setting num_lights 60 for strip 0",
       {0x02, 1, 0, 0, 0, 0x06, 0x3C, 0, 0, 0}},
  };
  // Capture starts before open_or_fail, so the opening lines are part of the output in which
  // "device is configured..." must not appear.
  for (const auto& c : table) {
    FakeLedDevice device(c.script);
    ::testing::internal::CaptureStdout();
    auto ctl = open_or_fail(lights_for(device.path(), c.strips));
    const auto s = ctl.configure();
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().display(), c.error) << c.name;
    EXPECT_EQ(out.find("device is configured..."), std::string::npos) << c.name;
    // Every byte sent has been answered by the time the echo is checked.
    EXPECT_EQ(device.state().received, c.sent) << c.name;
  }
}

// rfind from position 0 only matches at the start, so this is a prefix test for subject followed
// by ": repeated ".
bool is_summary_of(const std::string& line, const std::string& subject) {
  return line.rfind(subject + ": repeated ", 0) == 0;
}

// before_ack is sent before each of the three ACKs (configuration and two colours); 0x99 is
// unknown and is never reported, while ERROR and ALREADY_CONNECTED are.
TEST(LedController, KnownCodesBeforeAckAreReportedAndSkipped) {
  DeviceScript script;
  script.before_ack = {0x05, 0x99, 0x01};  // ERROR, an unknown code, ALREADY_CONNECTED
  FakeLedDevice device(script);
  auto c = open_or_fail(lights_for(device.path()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(c.configure().ok());
  ASSERT_TRUE(c.update_color({1, 2, 3}).ok());
  ASSERT_TRUE(c.update_color({4, 5, 6}).ok());
  const auto out = split_lines(::testing::internal::GetCapturedStdout());
  // Each code is reported where it first comes; a device that sends it
  // before every ACK gets at most a summary a second after that, not a line
  // per colour.
  ASSERT_GE(out.size(), 3u);
  // The first two report lines come from the configuration's ACK wait, before its success line.
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
            (std::vector<std::string>{"need ACK, but received: ERROR", "need ACK, but received: ALREADY_CONNECTED",
                                      "device is configured..."}));
  // Any later line must be a repeat summary of one of the two reported codes; an exact repeat or a
  // line for the unknown code fails here.
  for (std::size_t i = 3; i < out.size(); ++i) {
    EXPECT_TRUE(is_summary_of(out[i], "need ACK, but received: ERROR") ||
                is_summary_of(out[i], "need ACK, but received: ALREADY_CONNECTED"))
        << out[i];
  }
  // The noise before each ACK does not disturb the colour frames: the device decodes both, in
  // order.
  EXPECT_EQ(device.state().colors, (std::vector<Color>{{1, 2, 3}, {4, 5, 6}}));
}

// With a silent device, connect succeeds and the colour read times out; with any chatter, the
// drain never sees quiet, and the colour wait ends with NoAck because bytes keep arriving without
// an ACK.
TEST(LedController, EveryWaitEndsWithinItsBoundWhateverTheDeviceSends) {
  // A device that chatters for ever after the handshake, and never sends ACK.
  struct Case {
    const char* name;
    Bytes chatter;
    std::string color_error;
  };
  const std::vector<Case> table = {
      {"silent", {}, "IO error: read timed out"},
      {"unknown codes", {0x77, 0x99}, "did not receive acknowledgement"},
      {"known codes", {0x05, 0x00}, "did not receive acknowledgement"},
  };
  for (const auto& t : table) {
    DeviceScript script;
    script.chatter = t.chatter;
    script.ack_colors = false;
    FakeLedDevice device(script);
    // The emulator chatters every 5 ms: only a stall of a whole second would
    // look like silence.
    ConnectPacing pacing = kQuickPacing;
    // Quiet must last a full second within a 3 s limit; the 5 ms chatter interval never leaves
    // such a gap.
    pacing.drain_quiet = 1s;
    pacing.drain_limit = 3s;
    ::testing::internal::CaptureStdout();
    // A 2 s read time-out bounds the silent case's colour wait.
    auto created = LEDSerialController::create(lights_for(device.path()), quick(2s), pacing);
    ASSERT_TRUE(created) << t.name;
    auto& c = created.value();
    // connect() may fail here, yet the colour frame is still sent and recorded by the device.
    const auto connected = c.connect();
    const auto colored = c.update_color({1, 2, 3});
    const auto out = split_lines(::testing::internal::GetCapturedStdout());

    if (t.chatter.empty()) {
      EXPECT_TRUE(connected.ok()) << t.name;
    } else {
      ASSERT_FALSE(connected.ok()) << t.name;
      EXPECT_EQ(connected.error().display(), "device did not fall silent within 3 s after connecting") << t.name;
      // The handshake itself succeeded once; only the drain after it failed, so its success line
      // is never printed.
      EXPECT_EQ(std::count(out.begin(), out.end(), "connected to device"), 1) << t.name;
      EXPECT_EQ(std::count(out.begin(), out.end(), "drained input buffer"), 0) << t.name;
    }
    ASSERT_FALSE(colored.ok()) << t.name;
    EXPECT_EQ(colored.error().display(), t.color_error) << t.name;
    EXPECT_EQ(device.state().colors, (std::vector<Color>{{1, 2, 3}})) << t.name;
    // A flood of ERROR and CONNECT codes is one line each (and summaries).
    for (const char* code : {"ERROR", "CONNECT"}) {
      // Exact lines only: repeats of a code may appear as summaries, which this count does not
      // match.
      const std::string line = std::string("need ACK, but received: ") + code;
      // ERROR and CONNECT both come only from the "known codes" chatter, and each may be printed
      // in full at most once.
      EXPECT_LE(std::count(out.begin(), out.end(), line), 1) << t.name;
    }
  }
}

// The host retries after a 00 answer and after the unknown 07; the third CONNECT gets
// ALREADY_CONNECTED, so there are three attempts, each printing its own waiting line.
TEST(LedController, HandshakeRetriesUntilTheDeviceIsReady) {
  DeviceScript script;
  script.connect_answers = {std::uint8_t{0x00}, std::uint8_t{0x07}, std::uint8_t{0x01}};
  FakeLedDevice device(script);
  auto c = open_or_fail(lights_for(device.path()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(c.connect().ok());
  const auto out = split_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(device.state().connects, 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), "waiting for device ..."), 3);
}

// The last scripted answer repeats, so every CONNECT gets 00 and connect() never finishes on its
// own; it is ended with the Interrupt after at least six attempts.
TEST(LedController, DeviceThatAnswersZeroKeepsTheHostAsking) {
  DeviceScript script;
  script.connect_answers = {std::uint8_t{0x00}};
  FakeLedDevice device(script);
  Interrupt stop;
  auto c = open_or_fail(lights_for(device.path()), quick(10s), &stop);
  ::testing::internal::CaptureStdout();
  // Runs on its own thread so that this thread can watch the device and trigger the stop.
  auto result = std::async(std::launch::async, [&] { return c.connect(); });
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return s.connects >= 6; }));
  stop.trigger();
  const auto s = result.get();
  const auto out = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().cancelled());
  EXPECT_GE(std::count(out.begin(), out.end(), "waiting for device ..."), 6);
  EXPECT_EQ(std::count(out.begin(), out.end(), "connected to device"), 0);
}

// A CONNECT with no answer ends with the 200 ms read time-out after a single attempt, and it
// counts as a time-out, not as a device that is gone.
TEST(LedController, SilentDeviceEndsConnectAfterTheTimeout) {
  DeviceScript script;
  script.connect_answers = {std::nullopt};
  FakeLedDevice device(script);
  auto c = open_or_fail(lights_for(device.path()), quick(200ms));
  ::testing::internal::CaptureStdout();
  const auto s = c.connect();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "IO error: read timed out");
  EXPECT_FALSE(s.error().device_gone());
  EXPECT_EQ(device.state().connects, 1);
}

// The default script answers the first CONNECT with ALREADY_CONNECTED, and then the host drains
// with a 10 s time-out; the stop is sent once the CONNECT has arrived.
TEST(LedController, StopEndsTheDrainAtOnce) {
  FakeLedDevice device;
  Interrupt stop;
  auto c = open_or_fail(lights_for(device.path()), quick(10s), &stop);
  ::testing::internal::CaptureStdout();
  auto result = std::async(std::launch::async, [&] { return c.connect(); });
  ASSERT_TRUE(device.wait_until([](const DeviceState& s) { return s.connects == 1; }));
  stop.trigger();
  // Without the interrupt this would take the 10 s drain; the test would
  // still pass then, only slower, so the outcome is what is checked.
  const auto s = result.get();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().cancelled());
}

// Colours are never acknowledged, so update_color waits on the device; wait_for_colors makes sure
// the frame has arrived before the terminal is closed under it.
TEST(LedController, VanishedDeviceIsADisconnectNotATimeout) {
  DeviceScript script;
  script.ack_colors = false;
  FakeLedDevice device(script);
  auto c = open_or_fail(lights_for(device.path()), quick(10s));
  auto result = std::async(std::launch::async, [&] { return c.update_color({9, 9, 9}); });
  ASSERT_TRUE(device.wait_for_colors(1));
  const auto t0 = std::chrono::steady_clock::now();
  device.vanish();
  const auto s = result.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().device_gone()) << s.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the hang-up, not the 10 s time-out

  // Every later operation fails the same way, at once.
  const auto again = c.update_color({1, 1, 1});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().device_gone());

  ::testing::internal::CaptureStdout();
  // vanish() removed the link, so opening the same path fails with ENOENT, classed as device_gone.
  auto reopened = LEDSerialController::create(lights_for(device.path()), quick(), kQuickPacing);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().display(), "serial port is not available: No such file or directory");
  EXPECT_TRUE(reopened.error().device_gone());
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in tmpl itself and returns that buffer, which path_ copies.
  TempDir() {
    char tmpl[] = "/tmp/vantro-led-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the directory and everything the test created in it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A regular file, a directory, a FIFO, a bound Unix socket and /dev/null are each refused as not a
// terminal; afterwards the file's content and mtime are unchanged, and the missing path has not
// been created.
TEST(LedController, OnlyTerminalDevicesAreOpened) {
  TempDir dir;
  const std::string file = dir / "file";
  std::ofstream(file) << "keep me";
  const auto file_mtime = std::filesystem::last_write_time(file);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // Copying at most size - 1 bytes into the zero-initialised addr leaves sun_path terminated.
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file at sock_path.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string not_terminal = "serial port configuration failed: not a terminal device";
  const std::vector<std::pair<std::string, std::string>> table = {
      {file, not_terminal},
      {dir / "dir", not_terminal},
      {dir / "fifo", not_terminal},
      {sock_path, not_terminal},
      {"/dev/null", not_terminal},  // a character device, but no terminal
      {dir / "missing", "serial port is not available: No such file or directory"},
  };
  for (const auto& [path, error] : table) {
    ::testing::internal::CaptureStdout();
    auto c = LEDSerialController::create(lights_for(path), quick(), kQuickPacing);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().display(), error) << path;
  }
  ::close(sock);
  // Reads the whole file through stream iterators.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_EQ(std::filesystem::last_write_time(file), file_mtime);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The path contains a space, a newline and quotes; the opening line escapes the newline as \n and
// each quote as \" inside the surrounding quotes, and since the path does not exist, nothing else
// is printed.
TEST(LedController, OpeningLineQuotesThePath) {
  ::testing::internal::CaptureStdout();
  auto c = LEDSerialController::create(lights_for("/tmp/no such\n\"port\""), quick(), kQuickPacing);
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(c);
  EXPECT_EQ(out, "opening serial port: \"/tmp/no such\\n\\\"port\\\"\"\n");
}

TEST(LedController, PortSetUp) {
  FakeLedDevice device;
  ::testing::internal::CaptureStdout();
  // A zero time-out is refused as ConnectionTimeout.
  auto no_timeout = LEDSerialController::create(lights_for(device.path()), quick(0ms), kQuickPacing);
  SerialSettings odd_baud = quick();
  odd_baud.baud_rate = 12345;
  auto bad_baud = LEDSerialController::create(lights_for(device.path()), odd_baud, kQuickPacing);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(no_timeout);
  EXPECT_EQ(no_timeout.error().display(), "serial connection attempt timeout");
  ASSERT_FALSE(bad_baud);
  EXPECT_EQ(bad_baud.error().display(), "serial port configuration failed: unsupported baud rate 12345");
  // Neither refused settings wrote a single byte to the device.
  EXPECT_TRUE(device.state().received.empty());
}

}  // namespace
}  // namespace vantro::hardware
