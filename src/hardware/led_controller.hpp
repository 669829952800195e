#pragma once
// LEDSerialController: the host end of the LED link. Opens the serial port,
// finds the device with the connection handshake, configures the strips with
// echo checks and sends colour frames, each acknowledged by the device.
//
// Every operation blocks the calling thread (reads and writes time out after
// SerialSettings::timeout, 10 s by default) and writes its console lines
// itself. No operation waits for ever, whatever the device sends: the drain
// after the handshake ends within ConnectPacing::drain_limit and a wait for
// ACK within one time-out, so a device that keeps chattering gets an error
// back instead of holding the light thread. One thread owns a controller; nothing in it is shared. An Interrupt
// given at creation ends any blocking wait at once (used to stop the light
// thread).
#include <array>
#include <chrono>
#include <memory>

#include "core/repeated_line.hpp"
#include "hardware/led_errors.hpp"
#include "hardware/led_protocol.hpp"
#include "hardware/serial_port.hpp"

namespace vantro::hardware {

// Pauses of the handshake; tests shorten them.
struct ConnectPacing {
  // Between handshake attempts the device did not answer ALREADY_CONNECTED to.
  std::chrono::milliseconds retry_interval{1000};
  // After the device answered, before draining what it sent meanwhile.
  std::chrono::milliseconds settle{1000};
  // Longest drain. The drain normally ends after drain_quiet of silence; a
  // device still sending this long after it began never falls silent, and
  // connect fails instead of draining for ever. Twice the quiet time leaves
  // a device 10 s of start-up chatter.
  std::chrono::milliseconds drain_limit{20'000};
  // The silence that ends the drain: the port's default time-out, so a
  // device that answers a byte late is still drained. Kept apart from the
  // time-out so that tests can drain quickly and still give every answer
  // generous time on a loaded machine.
  std::chrono::milliseconds drain_quiet{10'000};
};

class LEDSerialController {
 public:
  // Prints "opening serial port: {path}", opens and sets up the port
  // (SerialPort::open). Fails with SerialPortUnavailable,
  // SerialPortConfigError or ConnectionTimeout; nothing stays open then.
  static Result<LEDSerialController> create(Lights lights, const SerialSettings& settings,
                                            ConnectPacing pacing = {}, const Interrupt* interrupt = nullptr);

  // Handshake: CONNECT until the device answers ALREADY_CONNECTED (retrying
  // once per retry interval for as long as it answers anything else), then
  // discards whatever the device sends until it stays silent for
  // drain_quiet. A read or write failure ends it with IOError; a device that has
  // not fallen silent by the drain limit ends it with InvalidData.
  Status connect();
  // Sends the strip configuration and checks every echo, then waits for ACK.
  // InvalidParameter for a pin outside -128..127, OutOfSync at the first
  // wrong echo, IOError on a failed read or write.
  Status configure();
  // Sends one colour frame (03 c0 c1 c2) and waits for ACK.
  Status update_color(Color color);
  // Reads until ACK: other known codes are printed and skipped, unknown ones
  // skipped silently. The whole wait is bounded by one time-out: silence
  // ends it with IOError as before, bytes without an ACK among them with
  // NoAck. A code that comes back in wait after wait (a device that sends
  // ERROR before every ACK) is printed once per episode with a summary a
  // second, not once per colour.
  Status wait_for_ack();

  const Lights& lights() const { return lights_; }
  const SerialSettings& settings() const { return settings_; }

 private:
  // One reporter per known code other than ACK, indexed by its byte.
  using UnexpectedCodes = std::array<std::unique_ptr<console::RepeatedLine>, 6>;

  LEDSerialController(SerialPort port, Lights lights, const SerialSettings& settings,
                      ConnectPacing pacing);

  Status write_byte(std::uint8_t b);
  Status drain();

  SerialPort port_;
  Lights lights_;
  SerialSettings settings_;
  ConnectPacing pacing_;
  UnexpectedCodes unexpected_;
};

}  // namespace vantro::hardware
