#pragma once
// A small emulator of the LED controller firmware on a pseudo-terminal, for
// tests and benchmarks. The host opens path(): a symbolic link to the
// terminal's slave end, so the path stays the same when the device vanishes
// and comes back (as a USB device node does).
//
// The emulator keeps its own copy of the slave end open: without it, reads
// of the master end fail with EIO until the host has opened the slave.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardware/led_protocol.hpp"

namespace vantro::hardware::testing {

// How the emulated firmware answers.
struct DeviceScript {
  // Answers to successive CONNECTs; the last one repeats. nullopt: silence.
  std::vector<std::optional<std::uint8_t>> connect_answers{std::uint8_t{0x01}};
  // Sent right after ALREADY_CONNECTED (start-up chatter the host drains).
  Bytes after_connect;
  // Wrong echoes, when set.
  std::optional<std::int32_t> num_strips_echo;
  std::optional<std::uint8_t> pin_echo;
  std::optional<std::int32_t> num_lights_echo;
  // Sent before every ACK (e.g. 05 ERROR, or unknown codes).
  Bytes before_ack;
  // A device that never stops talking: from its ALREADY_CONNECTED on, these
  // bytes are sent again every chatter_interval, for as long as it lives.
  Bytes chatter;
  std::chrono::milliseconds chatter_interval{5};
  bool ack_colors = true;
  // Time the firmware takes before acknowledging a colour.
  std::chrono::microseconds color_delay{0};
  // Keep every decoded event (benchmarks turn this off and keep counts).
  bool record_events = true;
};

// What the emulator has seen so far.
struct DeviceState {
  Bytes received;  // every byte from the host, across vanish/restore
  std::vector<DeviceEvent> events;
  std::vector<Color> colors;
  std::size_t color_count = 0;
  int connects = 0;
  int configurations = 0;
};

class FakeLedDevice {
 public:
  explicit FakeLedDevice(DeviceScript script = {});
  ~FakeLedDevice();
  FakeLedDevice(const FakeLedDevice&) = delete;
  FakeLedDevice& operator=(const FakeLedDevice&) = delete;

  // The stable path the host opens (a link to the current terminal).
  const std::string& path() const { return link_; }

  // The device disappears: its terminal is closed (the host sees a hang-up)
  // and path() no longer exists.
  void vanish();
  // A new terminal appears behind path().
  void restore();

  DeviceState state() const;

  // Waits until `done` holds for the state (called under the emulator's
  // lock: it must not call back into the emulator); false after `timeout`.
  bool wait_until(const std::function<bool(const DeviceState&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_colors(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void open_terminal();
  void close_terminal();
  void run(int master, int wake);
  void answer(int master, const DeviceEvent& ev, int& connect_index);

  const DeviceScript script_;
  std::string dir_;
  std::string link_;
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;
  std::thread thread_;

  std::atomic<bool> connected_{false};  // has answered ALREADY_CONNECTED
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DeviceState state_;
};

}  // namespace vantro::hardware::testing
