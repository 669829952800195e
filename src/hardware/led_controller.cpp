#include "hardware/led_controller.hpp"

#include "core/console.hpp"
#include "core/descriptors.hpp"

namespace vantro::hardware {
namespace {

constexpr auto kConnect = static_cast<std::uint8_t>(Instruction::CONNECT);
constexpr auto kReady = static_cast<std::uint8_t>(Instruction::ALREADY_CONNECTED);

SerialControllerError cancelled() { return io_error_text("cancelled", std::make_error_code(std::errc::operation_canceled), false); }

}  // namespace

Result<LEDSerialController> LEDSerialController::create(proto::grpc::Lights lights, const SerialSettings& settings,
                                                        ConnectPacing pacing, const Interrupt* interrupt) {
  console::out("opening serial port: " + escape_quoted(lights.serial_port()));
  auto port = SerialPort::open(lights.serial_port(), settings, interrupt);
  if (!port) return port.error();
  return LEDSerialController(std::move(port.value()), std::move(lights), settings, pacing);
}

Status LEDSerialController::write_byte(std::uint8_t b) { return port_.write_all({&b, 1}); }

Status LEDSerialController::connect() {
  for (;;) {
    console::out("waiting for device ...");
    if (auto s = write_byte(kConnect); !s) return s;
    auto answer = port_.read_byte();
    if (!answer) return answer.error();
    if (answer.value() == kReady) break;
    // Not ready yet (or a stray byte): ask again a little later.
    if (!port_.pause(pacing_.retry_interval)) return cancelled();
  }
  console::out("connected to device");
  if (!port_.pause(pacing_.settle)) return cancelled();
  // Drain whatever the device sent while it was starting up, until it stays
  // silent for a whole time-out. Only a time-out ends the drain quietly; a
  // device that vanished or a stop request ends connect.
  for (;;) {
    auto b = port_.read_byte();
    if (b) continue;
    if (b.error().device_gone() || b.error().cancelled()) return b.error();
    break;
  }
  console::out("drained input buffer");
  return {};
}

Status LEDSerialController::configure() {
  for (const ConfigStep& step : configuration_plan(lights_)) {
    if (step.kind == ConfigStep::Kind::Fail) return *step.error;
    if (step.kind == ConfigStep::Kind::AwaitAck) {
      if (auto s = wait_for_ack(); !s) return s;
      break;
    }
    if (auto s = port_.write_all(step.send); !s) return s;
    if (const std::size_t n = step.echo_size(); n > 0) {
      std::uint8_t echo[4] = {};
      if (auto s = port_.read_exact({echo, n}); !s) return s;
      if (auto e = check_echo(step, {echo, n})) return *e;
    }
  }
  console::out("device is configured...");
  return {};
}

Status LEDSerialController::update_color(Color color) {
  // One byte per write, as the firmware expects to read them.
  for (const std::uint8_t b : encode_color_frame(color)) {
    if (auto s = write_byte(b); !s) return s;
  }
  return wait_for_ack();
}

Status LEDSerialController::wait_for_ack() {
  const AckScanner scanner;
  for (;;) {
    auto b = port_.read_byte();
    if (!b) return b.error();
    const std::uint8_t byte = b.value();
    const auto step = scanner.feed({&byte, 1});
    for (const Instruction i : step.reported) console::out(unexpected_instruction_line(Instruction::ACK, i));
    if (step.acked) return {};
  }
}

}  // namespace vantro::hardware
