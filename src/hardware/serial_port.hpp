#pragma once
// The terminal device under the LED link: opened safely, set to raw 8N1 (or
// other line settings), read and written with a time-out. All I/O is
// non-blocking underneath and waits in poll(), so an Interrupt can end any
// wait at once and a vanished device (hang-up, EIO) is reported instead of
// being polled in a loop.
//
// One thread uses a SerialPort at a time; Interrupt::trigger may be called
// from any thread.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "hardware/led_errors.hpp"

namespace vantro::hardware {

// A one-way "stop now" signal for blocking serial I/O and pauses (an eventfd).
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void trigger();  // any thread; idempotent
  bool triggered() const;
  int fd() const { return fd_; }

  // Sleeps for `d` unless triggered first; false when triggered.
  bool pause(std::chrono::milliseconds d) const;

 private:
  int fd_;
};

struct SerialSettings {
  enum class Parity { None, Odd, Even };
  enum class FlowControl { None, Software, Hardware };
  unsigned baud_rate = 115200;
  unsigned data_bits = 8;  // 5 to 8
  Parity parity = Parity::None;
  unsigned stop_bits = 1;  // 1 or 2
  FlowControl flow_control = FlowControl::None;
  // Any single read or write that does not complete within this time fails.
  std::chrono::milliseconds timeout{10'000};
};

class SerialPort {
 public:
  // Opens `path`, which must name a terminal device: a regular file, a
  // directory, a socket, a FIFO or a character device that is not a terminal
  // is refused with SerialPortConfigError, and nothing is created, truncated
  // or written. A path that cannot be opened gives SerialPortUnavailable; bad
  // line settings SerialPortConfigError; a time-out that is not positive
  // ConnectionTimeout. `interrupt` (may be null) must outlive the port.
  static Result<SerialPort> open(const std::string& path, const SerialSettings& settings,
                                 const Interrupt* interrupt = nullptr);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  ~SerialPort();

  // Writes every byte (a port that takes part of them is written again).
  Status write_all(std::span<const std::uint8_t> bytes);
  // Reads exactly bytes.size() bytes within the time-out.
  Status read_exact(std::span<std::uint8_t> bytes);
  Result<std::uint8_t> read_byte();
  // The same, failing at `deadline` instead (an IOError whose code is
  // ETIMEDOUT, as a time-out's).
  Status read_exact_until(std::span<std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline);
  Result<std::uint8_t> read_byte_until(std::chrono::steady_clock::time_point deadline);

  // Sleeps unless interrupted; false when interrupted.
  bool pause(std::chrono::milliseconds d) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  SerialPort(int fd, std::chrono::milliseconds timeout, const Interrupt* interrupt)
      : fd_(fd), timeout_(timeout), interrupt_(interrupt) {}
  // Waits for `events` on the port until `deadline`; the error ends the wait.
  Status wait_for(short events, std::chrono::steady_clock::time_point deadline, const char* what);
  Status fill(std::chrono::steady_clock::time_point deadline);
  void close_fd();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  const Interrupt* interrupt_ = nullptr;
  // Bytes read ahead of the caller; consumed strictly in order.
  std::uint8_t buf_[256];
  std::size_t head_ = 0, tail_ = 0;
};

}  // namespace vantro::hardware
