/*
 * Encodes and decodes the LED wire protocol on both sides, with no I/O of its own. The host side
 * turns a Lights description into an ordered plan of ConfigStep values that the controller sends
 * and checks echo by echo, and AckScanner picks ACK out of whatever the device sends back. The
 * device side, DeviceDecoder, is a byte-at-a-time state machine whose state survives between feed
 * calls, so a stream split at any point decodes to the same events.
 */
#include "hardware/led_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "hardware/messages.hpp"

namespace vantro::hardware {

// Relies on the codes being contiguous from CONNECT (0x00) to ERROR (0x05): 0x04 gives ACK, 0x06
// and above give nullopt.
std::optional<Instruction> instruction_from_byte(std::uint8_t b) {
  if (b <= static_cast<std::uint8_t>(Instruction::ERROR)) return static_cast<Instruction>(b);
  return std::nullopt;
}

std::string_view instruction_name(Instruction i) {
  switch (i) {
    case Instruction::CONNECT: return "CONNECT";
    case Instruction::ALREADY_CONNECTED: return "ALREADY_CONNECTED";
    case Instruction::INIT: return "INIT";
    case Instruction::DATA: return "DATA";
    case Instruction::ACK: return "ACK";
    case Instruction::ERROR: return "ERROR";
  }
  return "?";
}

// Goes through uint32_t so negative values keep their two's-complement bits: 300 gives 2c 01 00
// 00, and -1 gives ff ff ff ff, which decode_i32_le turns back into -1.
std::array<std::uint8_t, 4> encode_i32_le(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

std::int32_t decode_i32_le(std::span<const std::uint8_t, 4> b) {
  const std::uint32_t u = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                          (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return static_cast<std::int32_t>(u);
}

std::array<std::uint8_t, 4> encode_color_frame(Color c) {
  return {static_cast<std::uint8_t>(Instruction::DATA), c.c0, c.c1, c.c2};
}

// Init sends a byte but expects no answer, and AwaitAck and Fail send nothing, so those report 0.
std::size_t ConfigStep::echo_size() const {
  switch (kind) {
    case Kind::NumStrips:
    case Kind::NumLights: return 4;
    case Kind::Pin: return 1;
    default: return 0;
  }
}

namespace {

Bytes i32_bytes(std::int32_t v) {
  const auto a = encode_i32_le(v);
  return Bytes(a.begin(), a.end());
}

LEDSerialControllerError invalid_parameter(std::string text) {
  return {LEDSerialControllerError::Kind::InvalidParameter, std::move(text)};
}

LEDSerialControllerError out_of_sync(std::string text) {
  return {LEDSerialControllerError::Kind::OutOfSync, std::move(text)};
}

// Only meaningful for NumStrips and NumLights steps, whose send holds exactly four bytes.
std::int32_t sent_i32(const ConfigStep& step) {
  return decode_i32_le(std::span<const std::uint8_t, 4>(step.send.data(), 4));
}

}  // namespace

// Only the first bad strip is named, and a strip failing both tests is reported for its pin, e.g.
// "light strip 2: pin 200 does not fit a signed byte (-128 to 127)".
std::optional<std::string> strips_problem(std::span<const LightStrip> strips) {
  constexpr std::int32_t min_pin = std::numeric_limits<std::int8_t>::min();
  constexpr std::int32_t max_pin = std::numeric_limits<std::int8_t>::max();
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const LightStrip& s = strips[i];
    const std::string name = "light strip " + std::to_string(i) + ": ";
    if (s.pin < min_pin || s.pin > max_pin) {
      return name + "pin " + std::to_string(s.pin) + " does not fit a signed byte (" + std::to_string(min_pin) +
             " to " + std::to_string(max_pin) + ")";
    }
    if (s.num_lights < 1 || s.num_lights > max_lights_per_strip) {
      return name + "num_lights " + std::to_string(s.num_lights) + " is not between 1 and " +
             std::to_string(max_lights_per_strip);
    }
  }
  return std::nullopt;
}

// For one strip on pin 5 with 60 lights the plan is Init (02), NumStrips (01 00 00 00), Pin (05,
// strip 0), NumLights (3c 00 00 00, strip 0) and AwaitAck.
std::vector<ConfigStep> configuration_plan(const Lights& lights) {
  std::vector<ConfigStep> plan;
  plan.push_back({ConfigStep::Kind::Init, {static_cast<std::uint8_t>(Instruction::INIT)}});

  const std::size_t n = lights.strips.size();
  // A count past the i32 maximum cannot be sent, so the plan stops after Init with a Fail step.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    plan.push_back({ConfigStep::Kind::Fail, {}, 0,
                    invalid_parameter("number of light strips (" + std::to_string(n) + ") does not fit i32")});
    return plan;
  }
  plan.push_back({ConfigStep::Kind::NumStrips, i32_bytes(static_cast<std::int32_t>(n))});

  for (std::size_t i = 0; i < n; ++i) {
    const LightStrip& strip = lights.strips[i];
    const std::int32_t pin = strip.pin;
    // This function does not call strips_problem, so it checks each pin itself; the steps already
    // pushed for Init, the count and earlier strips stay in the plan ahead of the Fail.
    if (pin < std::numeric_limits<std::int8_t>::min() || pin > std::numeric_limits<std::int8_t>::max()) {
      plan.push_back({ConfigStep::Kind::Fail, {}, i,
                      invalid_parameter("data pin (" + std::to_string(pin) + ") of strip " + std::to_string(i) +
                                        " does not fit i8")});
      return plan;
    }
    // The double cast keeps the signed value in one byte: pin -1 goes out as ff.
    plan.push_back({ConfigStep::Kind::Pin, {static_cast<std::uint8_t>(static_cast<std::int8_t>(pin))}, i});
    plan.push_back({ConfigStep::Kind::NumLights, i32_bytes(strip.num_lights), i});
  }
  plan.push_back({ConfigStep::Kind::AwaitAck, {}});
  return plan;
}

std::optional<LEDSerialControllerError> check_echo(const ConfigStep& step, std::span<const std::uint8_t> echo) {
  // The four-iterator std::equal also compares lengths, so a short or long echo never counts as a
  // match.
  const bool same = std::equal(echo.begin(), echo.end(), step.send.begin(), step.send.end());
  if (same) return std::nullopt;
  switch (step.kind) {
    case ConfigStep::Kind::NumStrips: {
      const std::int32_t expected = sent_i32(step);
      // An echo of the wrong length cannot be decoded, so the message shows -1 as the value
      // received.
      const std::int32_t got =
          echo.size() == 4 ? decode_i32_le(std::span<const std::uint8_t, 4>(echo.data(), 4)) : -1;
      return out_of_sync("received unexpected value from device setting num_strips (" + std::to_string(got) +
                         " but expected " + std::to_string(expected) + ")");
    }
    case ConfigStep::Kind::Pin: {
      const int expected = static_cast<std::int8_t>(step.send.at(0));
      const int got = echo.empty() ? -1 : static_cast<std::int8_t>(echo[0]);
      return out_of_sync("received unexpected value from device setting pin for strip " +
                         std::to_string(step.strip) + " (got " + std::to_string(got) + " but expected " +
                         std::to_string(expected) + ")");
    }
    case ConfigStep::Kind::NumLights:
      return out_of_sync("received unexpected value from device setting num_lights " +
                         std::to_string(sent_i32(step)) + " for strip " + std::to_string(step.strip));
    // Init, AwaitAck and Fail have no echo to check, so any input passes.
    default: return std::nullopt;
  }
}

Bytes configuration_bytes(const Lights& lights) {
  Bytes out;
  // AwaitAck and Fail contribute no bytes, so the output ends where the plan stops sending.
  for (const auto& step : configuration_plan(lights)) out.insert(out.end(), step.send.begin(), step.send.end());
  return out;
}

// consumed counts the ACK itself: the chunk 05 07 04 01 gives consumed 3, acked, reported [ERROR];
// 07 is skipped and 01 is left for the caller. Without an ACK, consumed is the whole chunk.
AckScanner::Step AckScanner::feed(std::span<const std::uint8_t> chunk) const {
  Step step;
  for (const std::uint8_t b : chunk) {
    ++step.consumed;
    const auto ins = instruction_from_byte(b);
    if (!ins) continue;  // unknown codes are skipped without a word
    if (*ins == Instruction::ACK) {
      step.acked = true;
      return step;
    }
    step.reported.push_back(*ins);
  }
  return step;
}

std::string unexpected_instruction_line(Instruction expected, Instruction received) {
  return messages::unexpected_instruction(instruction_name(expected), instruction_name(received));
}

std::vector<DeviceEvent> DeviceDecoder::feed(std::span<const std::uint8_t> chunk) {
  std::vector<DeviceEvent> events;
  for (const std::uint8_t b : chunk) {
    if (auto event = step(b)) events.push_back(std::move(*event));
  }
  return events;
}

std::optional<DeviceEvent> DeviceDecoder::step(std::uint8_t b) {
  switch (state_) {
    case State::Idle: return on_instruction(b);
    case State::NumStrips: return on_num_strips_byte(b);
    case State::Pin: return on_pin(b);
    case State::NumLights: return on_num_lights_byte(b);
    case State::Color: return on_color_byte(b);
  }
  return std::nullopt;
}

// In Idle, INIT and DATA only switch state, their event coming once the value bytes arrive; every
// other byte, including device-side codes such as 01, 04 and 05, becomes an Unknown event carrying
// the byte.
std::optional<DeviceEvent> DeviceDecoder::on_instruction(std::uint8_t b) {
  if (b == static_cast<std::uint8_t>(Instruction::CONNECT)) {
    return DeviceEvent{DeviceEvent::Kind::Connect, 0, 0, {}, {b}};
  }
  if (b == static_cast<std::uint8_t>(Instruction::INIT)) {
    state_ = State::NumStrips;
    return std::nullopt;
  }
  if (b == static_cast<std::uint8_t>(Instruction::DATA)) {
    state_ = State::Color;
    return std::nullopt;
  }
  return DeviceEvent{DeviceEvent::Kind::Unknown, b, 0, {}, {b}};
}

std::optional<DeviceEvent> DeviceDecoder::on_num_strips_byte(std::uint8_t b) {
  pending_.push_back(b);
  if (pending_.size() < 4) return std::nullopt;
  num_strips_ = decode_i32_le(std::span<const std::uint8_t, 4>(pending_.data(), 4));
  // raw holds the four value bytes without the leading 02, which is what the host checks the echo
  // against. A count of 0 or less ends the configuration at once.
  DeviceEvent ev{DeviceEvent::Kind::NumStrips, num_strips_, 0, {}, std::exchange(pending_, {})};
  strip_ = 0;
  ev.configuration_done = num_strips_ <= 0;
  state_ = num_strips_ <= 0 ? State::Idle : State::Pin;
  return ev;
}

std::optional<DeviceEvent> DeviceDecoder::on_pin(std::uint8_t b) {
  state_ = State::NumLights;
  // The event carries the byte as a signed value: ff gives -1.
  return DeviceEvent{DeviceEvent::Kind::Pin, static_cast<std::int8_t>(b), strip_, {}, {b}};
}

std::optional<DeviceEvent> DeviceDecoder::on_num_lights_byte(std::uint8_t b) {
  pending_.push_back(b);
  if (pending_.size() < 4) return std::nullopt;
  const auto num_lights = decode_i32_le(std::span<const std::uint8_t, 4>(pending_.data(), 4));
  DeviceEvent ev{DeviceEvent::Kind::NumLights, num_lights, strip_, {}, std::exchange(pending_, {})};
  // Advancing strip_ before the test makes the NumLights of the last strip the one that ends the
  // configuration; with two strips, the second NumLights returns to Idle.
  ++strip_;
  ev.configuration_done = strip_ >= static_cast<std::size_t>(num_strips_);
  state_ = ev.configuration_done ? State::Idle : State::Pin;
  return ev;
}

std::optional<DeviceEvent> DeviceDecoder::on_color_byte(std::uint8_t b) {
  pending_.push_back(b);
  if (pending_.size() < 3) return std::nullopt;
  const Color color{pending_[0], pending_[1], pending_[2]};
  pending_.clear();
  state_ = State::Idle;
  // raw rebuilds the whole frame with its 03 prefix, matching encode_color_frame.
  return DeviceEvent{DeviceEvent::Kind::Color, 0, 0, color,
                     {static_cast<std::uint8_t>(Instruction::DATA), color.c0, color.c1, color.c2}};
}

}  // namespace vantro::hardware
