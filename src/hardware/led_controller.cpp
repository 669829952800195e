#include "hardware/led_controller.hpp"

#include "core/console.hpp"
#include "core/descriptors.hpp"
#include "hardware/messages.hpp"

namespace vantro::hardware {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnect = static_cast<std::uint8_t>(Instruction::CONNECT);
constexpr auto kReady = static_cast<std::uint8_t>(Instruction::ALREADY_CONNECTED);

SerialControllerError cancelled() { return io_error_text("cancelled", std::make_error_code(std::errc::operation_canceled), false); }

// "20 s", or "300 ms" for limits that are no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Result<LEDSerialController> LEDSerialController::create(Lights lights, const SerialSettings& settings,
                                                        ConnectPacing pacing, const Interrupt* interrupt) {
  console::out(messages::opening_serial_port(lights.serial_port));
  auto port = SerialPort::open(lights.serial_port, settings, interrupt);
  if (!port) return port.error();
  return LEDSerialController(std::move(port.value()), std::move(lights), settings, pacing);
}

LEDSerialController::LEDSerialController(SerialPort port, Lights lights, const SerialSettings& settings,
                                         ConnectPacing pacing)
    : port_(std::move(port)), lights_(std::move(lights)), settings_(settings), pacing_(pacing) {
  for (std::size_t b = 0; b < unexpected_.size(); ++b) {
    const auto code = static_cast<Instruction>(b);
    if (code == Instruction::ACK) continue;
    unexpected_[b] = std::make_unique<console::RepeatedLine>(console::Stream::out,
                                                             unexpected_instruction_line(Instruction::ACK, code));
  }
}

Status LEDSerialController::write_byte(std::uint8_t b) { return port_.write_all({&b, 1}); }

Status LEDSerialController::connect() {
  for (;;) {
    console::out(messages::waiting_for_device);
    if (auto s = write_byte(kConnect); !s.ok()) return s;
    auto answer = port_.read_byte();
    if (!answer) return answer.error();
    if (answer.value() == kReady) break;
    // Not ready yet (or a stray byte): ask again a little later.
    if (!port_.pause(pacing_.retry_interval)) return cancelled();
  }
  console::out(messages::connected_to_device);
  if (!port_.pause(pacing_.settle)) return cancelled();
  if (auto s = drain(); !s.ok()) return s;
  console::out(messages::drained_input_buffer);
  return {};
}

Status LEDSerialController::drain() {
  // Discard whatever the device sent while it was starting up, until it stays
  // silent for drain_quiet. Only that silence (or another failed read)
  // ends the drain quietly; a device that vanished or a stop request ends
  // connect. A device that never falls silent is given up on at the limit.
  const auto limit = Clock::now() + pacing_.drain_limit;
  for (;;) {
    const auto quiet_until = Clock::now() + pacing_.drain_quiet;
    auto b = port_.read_byte_until(std::min(quiet_until, limit));
    if (b) continue;
    const ControllerError& e = b.error();
    if (e.device_gone() || e.cancelled()) return e;
    if (e.timed_out() && quiet_until > limit) {
      return LEDSerialControllerError{LEDSerialControllerError::Kind::InvalidData,
                                      messages::device_not_silent(duration_text(pacing_.drain_limit))};
    }
    return {};
  }
}

Status LEDSerialController::configure() {
  for (const ConfigStep& step : configuration_plan(lights_)) {
    if (step.kind == ConfigStep::Kind::Fail) return *step.error;
    if (step.kind == ConfigStep::Kind::AwaitAck) {
      if (auto s = wait_for_ack(); !s.ok()) return s;
      break;
    }
    if (auto s = port_.write_all(step.send); !s.ok()) return s;
    if (const std::size_t n = step.echo_size(); n > 0) {
      std::uint8_t echo[4] = {};
      if (auto s = port_.read_exact({echo, n}); !s.ok()) return s;
      if (auto e = check_echo(step, {echo, n})) return *e;
    }
  }
  console::out(messages::device_configured);
  return {};
}

Status LEDSerialController::update_color(Color color) {
  // One byte per write, as the firmware expects to read them.
  for (const std::uint8_t b : encode_color_frame(color)) {
    if (auto s = write_byte(b); !s.ok()) return s;
  }
  return wait_for_ack();
}

Status LEDSerialController::wait_for_ack() {
  const AckScanner scanner;
  const auto deadline = Clock::now() + port_.timeout();
  std::array<bool, 6> seen{};
  bool heard = false;
  for (;;) {
    auto b = port_.read_byte_until(deadline);
    if (!b) {
      // Silence is the read's own failure; bytes that never held an ACK are
      // the device's.
      if (heard && b.error().timed_out()) return LEDSerialControllerError{LEDSerialControllerError::Kind::NoAck};
      return b.error();
    }
    heard = true;
    const std::uint8_t byte = b.value();
    const auto step = scanner.feed({&byte, 1});
    for (const Instruction i : step.reported) {
      const auto code = static_cast<std::size_t>(i);
      seen[code] = true;
      unexpected_[code]->report([i] { return unexpected_instruction_line(Instruction::ACK, i); });
    }
    if (step.acked) {
      for (std::size_t code = 0; code < seen.size(); ++code) {
        if (!seen[code] && unexpected_[code]) unexpected_[code]->clear();
      }
      return {};
    }
  }
}

}  // namespace vantro::hardware
