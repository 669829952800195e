#pragma once
// The byte protocol between the host and the LED controller firmware, as pure
// encode/decode code: no I/O, no clocks, no threads. The transport
// (serial_port.hpp) and the blocking operations (led_controller.hpp) are built
// on it; device emulators use the device-side decoder.
//
// Wire facts: instruction codes are one byte; multi-byte values are 32-bit
// signed little-endian; a data pin is one byte holding a signed 8-bit value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hardware/led_errors.hpp"

namespace vantro::hardware {

enum class LEDSerialControllerInstruction : std::uint8_t {
  CONNECT = 0x00,            // host: request to connect
  ALREADY_CONNECTED = 0x01,  // device: connected and ready
  INIT = 0x02,               // host: start of the strip configuration
  DATA = 0x03,               // host: start of a colour frame
  ACK = 0x04,                // device: last configuration or colour frame accepted
  ERROR = 0x05,              // device: only reported while waiting for ACK
};
using Instruction = LEDSerialControllerInstruction;

// The instruction a byte names; nullopt for the unknown codes 0x06..0xFF.
std::optional<Instruction> instruction_from_byte(std::uint8_t b);
// "CONNECT", "ALREADY_CONNECTED", ...
std::string_view instruction_name(Instruction i);

// One colour: three bytes sent in the order c0, c1, c2.
struct Color {
  std::uint8_t c0 = 0, c1 = 0, c2 = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// One strip on the device: the data pin it hangs on and how many LEDs it has.
struct LightStrip {
  std::int32_t pin = 0;
  std::int32_t num_lights = 0;
  friend bool operator==(const LightStrip&, const LightStrip&) = default;
};

// One LED device: the serial port it is reached through and its strips, in
// the order the device numbers them.
struct Lights {
  std::string serial_port;
  std::vector<LightStrip> strips;
  friend bool operator==(const Lights&, const Lights&) = default;
};

// The longest strip accepted. The wire would carry any positive 32-bit
// count, but the firmware keeps three bytes of colour per LED, and no
// controller this drives has memory for more than a 16-bit count of them: a
// larger number is a mistake in the request, not a strip.
inline constexpr std::int32_t max_lights_per_strip = 65535;

// Why these strips cannot be driven, naming the first strip (counted from 0)
// whose pin does not fit the wire's signed byte or whose num_lights is not
// between 1 and max_lights_per_strip; nullopt when every strip fits.
std::optional<std::string> strips_problem(std::span<const LightStrip> strips);

std::array<std::uint8_t, 4> encode_i32_le(std::int32_t v);
std::int32_t decode_i32_le(std::span<const std::uint8_t, 4> b);

// 03 c0 c1 c2
std::array<std::uint8_t, 4> encode_color_frame(Color c);

// ---- Host side: the configuration exchange --------------------------------

// One step of the configuration exchange, in wire order. Steps that expect an
// echo carry the bytes the device must send back (the same bytes).
struct ConfigStep {
  enum class Kind {
    Init,       // send 02; no answer
    NumStrips,  // send n (4 bytes); echo of 4 bytes
    Pin,        // send the pin byte; echo of 1 byte
    NumLights,  // send num_lights (4 bytes); echo of 4 bytes
    AwaitAck,   // send nothing; wait for ACK
    Fail,       // the configuration cannot go on: `error` says why
  };
  Kind kind;
  Bytes send;
  std::size_t strip = 0;  // Pin, NumLights: index of the strip
  std::optional<LEDSerialControllerError> error = std::nullopt;  // Fail only

  // The number of bytes the device answers with (0, 1 or 4).
  std::size_t echo_size() const;
};

// The whole configuration exchange for these strips. Parameters that do not
// fit the wire are found where the exchange reaches them, so the bytes before
// the offending one are still sent (the device sees exactly what it would
// have seen), and the plan ends with a Fail step instead of AwaitAck.
std::vector<ConfigStep> configuration_plan(const Lights& lights);

// Checks an echo against what was sent; the error text names the step.
std::optional<LEDSerialControllerError> check_echo(const ConfigStep& step,
                                                   std::span<const std::uint8_t> echo);

// Every byte the host sends while configuring (up to a Fail step).
Bytes configuration_bytes(const Lights& lights);

// ---- Host side: waiting for ACK --------------------------------------------

// Reads the device's answer while waiting for ACK, a chunk at a time. Known
// codes other than ACK are reported (the caller prints them), unknown codes
// are skipped silently; ACK ends the wait. Bytes after the ACK are left
// unconsumed.
class AckScanner {
 public:
  struct Step {
    std::size_t consumed = 0;       // bytes of the chunk used
    bool acked = false;             // ACK seen: the wait is over
    std::vector<Instruction> reported;  // known non-ACK codes, in order
  };
  Step feed(std::span<const std::uint8_t> chunk) const;
};

// "need ACK, but received: ERROR"
std::string unexpected_instruction_line(Instruction expected, Instruction received);

// ---- Device side: what the firmware reads ----------------------------------

// Events a device decodes from the host's bytes.
struct DeviceEvent {
  enum class Kind {
    Connect,    // 00
    NumStrips,  // 02 + n
    Pin,        // pin byte of strip `strip`
    NumLights,  // num_lights of strip `strip`; last strip ends the configuration
    Color,      // 03 c0 c1 c2
    Unknown,    // a byte that starts no known exchange
  };
  Kind kind;
  std::int32_t value = 0;  // NumStrips, NumLights, Pin (signed), Unknown (the byte)
  std::size_t strip = 0;
  Color color{};
  Bytes raw;  // the bytes the event was decoded from (what an echo sends back)
  bool configuration_done = false;  // NumLights of the last strip, or NumStrips of 0
};

// Incremental decoder of the host's byte stream, as the firmware sees it:
// feed any split of the stream and the same events come out.
class DeviceDecoder {
 public:
  std::vector<DeviceEvent> feed(std::span<const std::uint8_t> chunk);

 private:
  // What the next byte is: an instruction, or a byte of the exchange the
  // last instruction started.
  enum class State { Idle, NumStrips, Pin, NumLights, Color };

  std::optional<DeviceEvent> step(std::uint8_t b);
  std::optional<DeviceEvent> on_instruction(std::uint8_t b);
  std::optional<DeviceEvent> on_num_strips_byte(std::uint8_t b);
  std::optional<DeviceEvent> on_pin(std::uint8_t b);
  std::optional<DeviceEvent> on_num_lights_byte(std::uint8_t b);
  std::optional<DeviceEvent> on_color_byte(std::uint8_t b);

  State state_ = State::Idle;
  Bytes pending_;
  std::int32_t num_strips_ = 0;
  std::size_t strip_ = 0;
};

}  // namespace vantro::hardware
