// The LED byte protocol as tables of bytes: what the host sends, how it reads
// the device's answers, and how a device decodes the host's stream, with
// every input also fed split at every offset.
#include <gtest/gtest.h>

#include <climits>

#include "hardware/led_errors.hpp"
#include "hardware/led_protocol.hpp"

namespace vantro::hardware {
namespace {

// The path is never opened; these tests only build bytes and plans.
Lights make_lights(std::vector<std::pair<int, int>> strips) {
  Lights l{"/dev/ttyUSB0", {}};
  for (auto [pin, num] : strips) l.strips.push_back({pin, num});
  return l;
}

// The least significant byte goes first: 300 = 0x012C gives 2C 01 00 00, -1 is four FF bytes, and
// INT32_MIN (0x80000000) ends in 80; each row is also decoded back.
TEST(LedWire, LittleEndianI32) {
  const std::vector<std::pair<std::int32_t, Bytes>> table = {
      {0, {0, 0, 0, 0}},
      {60, {0x3C, 0, 0, 0}},
      {300, {0x2C, 0x01, 0, 0}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {INT32_MIN, {0, 0, 0, 0x80}},
  };
  for (const auto& [v, bytes] : table) {
    const auto enc = encode_i32_le(v);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), bytes) << v;
    // A fixed-extent span over the first four bytes of the row.
    EXPECT_EQ(decode_i32_le(std::span<const std::uint8_t, 4>(bytes.data(), 4)), v);
  }
}

// Only bytes 0 to 5 name an instruction; every other byte value gives no instruction.
TEST(LedWire, InstructionCodes) {
  const std::vector<std::pair<std::uint8_t, const char*>> known = {
      {0, "CONNECT"}, {1, "ALREADY_CONNECTED"}, {2, "INIT"}, {3, "DATA"}, {4, "ACK"}, {5, "ERROR"}};
  for (const auto& [b, name] : known) {
    ASSERT_TRUE(instruction_from_byte(b)) << int(b);
    EXPECT_EQ(instruction_name(*instruction_from_byte(b)), name);
  }
  // An int counter, because a uint8_t loop bounded by 255 could never end.
  for (int b = 6; b <= 255; ++b) EXPECT_FALSE(instruction_from_byte(static_cast<std::uint8_t>(b))) << b;
  EXPECT_EQ(unexpected_instruction_line(Instruction::ACK, Instruction::ERROR), "need ACK, but received: ERROR");
}

// DATA (0x03) followed by the three colour components in order.
TEST(LedWire, ColorFrame) {
  const auto f = encode_color_frame({255, 128, 0});
  EXPECT_EQ(Bytes(f.begin(), f.end()), (Bytes{0x03, 0xFF, 0x80, 0x00}));
}

// For an invalid pin, configuration_bytes stops right before that strip's pin and the plan ends in
// a Fail step; otherwise the plan ends in AwaitAck. Pins 127 and -128 are the i8 limits, 7F and
// 80.
TEST(LedConfiguration, BytesSentPerStripList) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> strips;  // (pin, num_lights)
    Bytes bytes;
    std::string failure;  // display text of the final Fail step, if any
  };
  const std::vector<Case> table = {
      {"one strip", {{6, 60}}, {0x02, 1, 0, 0, 0, 0x06, 0x3C, 0, 0, 0}, ""},
      {"no strips", {}, {0x02, 0, 0, 0, 0}, ""},
      {"negative pin as two's complement", {{-1, 300}}, {0x02, 1, 0, 0, 0, 0xFF, 0x2C, 0x01, 0, 0}, ""},
      {"pin limits", {{127, 1}, {-128, 2}}, {0x02, 2, 0, 0, 0, 0x7F, 1, 0, 0, 0, 0x80, 2, 0, 0, 0}, ""},
      {"pin 200 on the first strip", {{200, 60}}, {0x02, 1, 0, 0, 0}, "data pin (200) of strip 0 does not fit i8"},
      {"pin -129 on the second strip",
       {{6, 60}, {-129, 10}},
       {0x02, 2, 0, 0, 0, 0x06, 0x3C, 0, 0, 0},
       "data pin (-129) of strip 1 does not fit i8"},
  };
  for (const auto& c : table) {
    const auto lights = make_lights(c.strips);
    EXPECT_EQ(configuration_bytes(lights), c.bytes) << c.name;
    const auto plan = configuration_plan(lights);
    // Both outcomes need a final step, so the plan is never empty, not even for no strips.
    ASSERT_FALSE(plan.empty());
    if (c.failure.empty()) {
      EXPECT_EQ(plan.back().kind, ConfigStep::Kind::AwaitAck) << c.name;
    } else {
      ASSERT_EQ(plan.back().kind, ConfigStep::Kind::Fail) << c.name;
      EXPECT_EQ(plan.back().error->kind, LEDSerialControllerError::Kind::InvalidParameter);
      EXPECT_EQ(plan.back().error->display(), c.failure) << c.name;
    }
  }
}

// Checks a pin in -128..127 and num_lights in 1..65535, strip by strip; within one strip the pin
// is checked first. Its messages differ from the configuration plan's Fail text.
TEST(LedConfiguration, StripsARequestMayAskFor) {
  const std::vector<std::pair<std::vector<std::pair<int, int>>, std::optional<std::string>>> table = {
      {{{6, 60}}, std::nullopt},
      {{{127, 1}, {-128, 65535}}, std::nullopt},
      {{}, std::nullopt},  // whether any strip is required is the caller's rule
      {{{128, 60}}, "light strip 0: pin 128 does not fit a signed byte (-128 to 127)"},
      {{{6, 60}, {-129, 60}}, "light strip 1: pin -129 does not fit a signed byte (-128 to 127)"},
      {{{6, 60}, {7, 0}}, "light strip 1: num_lights 0 is not between 1 and 65535"},
      {{{6, -5}}, "light strip 0: num_lights -5 is not between 1 and 65535"},
      {{{6, 65536}}, "light strip 0: num_lights 65536 is not between 1 and 65535"},
      {{{6, INT32_MIN}}, "light strip 0: num_lights -2147483648 is not between 1 and 65535"},
      // The first bad strip is named, and a bad pin before a bad length.
      {{{1000, 0}, {2000, 0}}, "light strip 0: pin 1000 does not fit a signed byte (-128 to 127)"},
  };
  for (const auto& [strips, problem] : table) {
    const auto lights = make_lights(strips);
    EXPECT_EQ(strips_problem(lights.strips), problem) << (problem ? *problem : "fits");
  }
}

// Pins echo one byte and counts echo four. A pin echo is read as signed, so FF matches -1 and 7F
// is reported as 127; a num_lights echo compares all four bytes, so 10 00 00 01 is rejected.
TEST(LedConfiguration, EchoChecks) {
  const auto plan = configuration_plan(make_lights({{6, 60}, {-1, 10}}));
  // Init, NumStrips, Pin, NumLights, Pin, NumLights, AwaitAck
  ASSERT_EQ(plan.size(), 7u);
  struct Case {
    std::size_t step;
    Bytes echo;
    std::string error;  // display text; empty: the echo is accepted
  };
  const std::vector<Case> table = {
      {1, {2, 0, 0, 0}, ""},
      {1, {3, 0, 0, 0}, "out of sync: received unexpected value from device setting num_strips (3 but expected 2)"},
      {2, {0x06}, ""},
      {2, {0x07}, "out of sync: received unexpected value from device setting pin for strip 0 (got 7 but expected 6)"},
      {4, {0xFF}, ""},
      {4, {0x7F}, "out of sync: received unexpected value from device setting pin for strip 1 (got 127 but expected -1)"},
      {5, {10, 0, 0, 0}, ""},
      {5, {10, 0, 0, 1}, "out of sync: received unexpected value from device setting num_lights 10 for strip 1"},
      {3, {0x3C, 0, 0, 0}, ""},
      {3, {0x3D, 0, 0, 0}, "out of sync: received unexpected value from device setting num_lights 60 for strip 0"},
  };
  for (const auto& c : table) {
    const auto& step = plan[c.step];
    // Each echo in the table is exactly as long as its step expects.
    ASSERT_EQ(step.echo_size(), c.echo.size());
    const auto err = check_echo(step, c.echo);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.step;
    } else {
      ASSERT_TRUE(err) << c.step;
      EXPECT_EQ(err->kind, LEDSerialControllerError::Kind::OutOfSync);
      EXPECT_EQ(err->display(), c.error);
    }
  }
}

// Feeds `input` to the scanner in the given pieces until ACK: total bytes
// consumed, codes reported and whether ACK came.
struct AckOutcome {
  std::size_t consumed = 0;
  std::vector<Instruction> reported;
  bool acked = false;
  // Defaulted equality lets whole outcomes be compared with EXPECT_EQ.
  bool operator==(const AckOutcome&) const = default;
};

// cuts are end offsets of the pieces, and the last piece runs to the end of the input; a cut at 0
// or at the end gives an empty piece. Once ACK arrives, later pieces are not fed, and until then
// each feed must consume its whole piece.
AckOutcome scan(const Bytes& input, const std::vector<std::size_t>& cuts) {
  AckOutcome out;
  const AckScanner scanner;
  std::size_t begin = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (const std::size_t end : ends) {
    // begin is moved on before the break, but after the break it is no longer used.
    std::span<const std::uint8_t> piece(input.data() + begin, end - begin);
    begin = end;
    if (out.acked) break;
    const auto step = scanner.feed(piece);
    out.consumed += step.consumed;
    out.reported.insert(out.reported.end(), step.reported.begin(), step.reported.end());
    out.acked = step.acked;
    if (!step.acked) {
      EXPECT_EQ(step.consumed, piece.size());
    }
  }
  return out;
}

// consumed counts bytes up to and including ACK. {05, 09} reports ERROR, skips the unknown 09 and
// ends without ACK after two bytes.
TEST(LedAckScanner, TableSplitAtEveryOffset) {
  struct Case {
    Bytes input;
    AckOutcome expected;
  };
  const std::vector<Case> table = {
      {{0x04}, {1, {}, true}},
      {{0x05, 0x04}, {2, {Instruction::ERROR}, true}},
      {{0x77, 0xFF, 0x06, 0x04}, {4, {}, true}},  // unknown codes: silent
      {{0x00, 0x01, 0x02, 0x03, 0x05, 0x04}, {6, {Instruction::CONNECT, Instruction::ALREADY_CONNECTED,
                                                 Instruction::INIT, Instruction::DATA, Instruction::ERROR},
                                              true}},
      {{0x04, 0x05, 0x04}, {1, {}, true}},  // bytes after ACK belong to the next wait
      {{0x05, 0x09}, {2, {Instruction::ERROR}, false}},
      {{}, {0, {}, false}},
  };
  for (const auto& c : table) {
    EXPECT_EQ(scan(c.input, {}), c.expected);
    // Splits at every position, including empty first and last pieces.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) EXPECT_EQ(scan(c.input, {cut}), c.expected) << cut;
    std::vector<std::size_t> every;
    // Cuts at every interior offset, so every piece is a single byte.
    for (std::size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(scan(c.input, every), c.expected);
  }
}

// A device's view of a whole session: handshake, configuration, colours.
std::vector<DeviceEvent> decode(const Bytes& input, const std::vector<std::size_t>& cuts) {
  // Unlike the ACK scanner, the decoder is fed repeatedly as one object, so a count or colour
  // split across pieces must be completed on the next feed.
  DeviceDecoder d;
  std::vector<DeviceEvent> events;
  std::size_t begin = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (const std::size_t end : ends) {
    auto evs = d.feed({input.data() + begin, end - begin});
    events.insert(events.end(), evs.begin(), evs.end());
    begin = end;
  }
  return events;
}

// Flattens every field, raw bytes and done flag included, into one string, so two event lists
// compare in a single EXPECT_EQ and show all differences.
std::string describe(const std::vector<DeviceEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    s += std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.value) + ":" + std::to_string(e.strip) +
         ":" + std::to_string(e.color.c0) + "," + std::to_string(e.color.c1) + "," + std::to_string(e.color.c2) +
         (e.configuration_done ? ":done" : "") + ":[";
    for (auto b : e.raw) s += std::to_string(b) + " ";
    s += "] ";
  }
  return s;
}

// The session is two CONNECTs, a configuration for two strips, three colours and a trailing
// unknown 0x99. INIT and its count give one NumStrips event, and each strip gives a Pin and a
// NumLights event.
TEST(LedDeviceDecoder, SessionSplitAtEveryOffset) {
  Bytes session = {0x00, 0x00};
  const auto config = configuration_bytes(make_lights({{6, 60}, {-1, 300}}));
  session.insert(session.end(), config.begin(), config.end());
  for (Color c : {Color{255, 128, 0}, Color{0, 0, 0}, Color{3, 4, 5}}) {
    const auto f = encode_color_frame(c);
    session.insert(session.end(), f.begin(), f.end());
  }
  session.push_back(0x99);

  const auto whole = decode(session, {});
  using K = DeviceEvent::Kind;
  std::vector<K> kinds;
  for (const auto& e : whole) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Connect, K::Connect, K::NumStrips, K::Pin, K::NumLights, K::Pin, K::NumLights,
                                   K::Color, K::Color, K::Color, K::Unknown}));
  EXPECT_EQ(whole[2].value, 2);
  EXPECT_EQ(whole[3].value, 6);
  EXPECT_EQ(whole[4].value, 60);
  // configuration_done is set only on the last strip's NumLights, at index 6, with strip 1.
  EXPECT_FALSE(whole[4].configuration_done);
  EXPECT_EQ(whole[5].value, -1);
  // The pin event keeps the wire byte FF as raw, next to its signed value -1.
  EXPECT_EQ(whole[5].raw, Bytes{0xFF});
  EXPECT_EQ(whole[6].value, 300);
  EXPECT_EQ(whole[6].strip, 1u);
  EXPECT_TRUE(whole[6].configuration_done);
  EXPECT_EQ(whole[7].color, (Color{255, 128, 0}));
  EXPECT_EQ(whole[10].value, 0x99);

  const std::string expected = describe(whole);
  // Every single cut, and then every one-byte split, must give exactly the events of the unsplit
  // stream.
  for (std::size_t cut = 0; cut <= session.size(); ++cut) EXPECT_EQ(describe(decode(session, {cut})), expected) << cut;
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < session.size(); ++i) every.push_back(i);
  EXPECT_EQ(describe(decode(session, every)), expected);
}

// A count of 0 finishes the configuration on the NumStrips event itself, so the next byte, 03,
// starts a colour frame.
TEST(LedDeviceDecoder, EmptyConfigurationEndsAtCount) {
  const auto events = decode({0x02, 0, 0, 0, 0, 0x03, 1, 2, 3}, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].configuration_done);
  EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Color);
}

TEST(LedErrors, DisplayAndDebugTexts) {
  using S = SerialControllerError::Kind;
  using P = LEDSerialControllerError::Kind;
  // ControllerError takes both error families; a kind with an empty detail displays a fixed text,
  // and its debug text is the bare kind name.
  const std::vector<std::tuple<ControllerError, std::string, std::string>> table = {
      {SerialControllerError{S::InvalidInstruction, "0x09"}, "invalid instruction: 0x09", "InvalidInstruction(\"0x09\")"},
      {SerialControllerError{S::IOError, "read timed out"}, "IO error: read timed out", "IOError(\"read timed out\")"},
      {SerialControllerError{S::SerialPortUnavailable, "No such file or directory"},
       "serial port is not available: No such file or directory",
       "SerialPortUnavailable(\"No such file or directory\")"},
      {SerialControllerError{S::SerialPortConfigError, "not a terminal device"},
       "serial port configuration failed: not a terminal device", "SerialPortConfigError(\"not a terminal device\")"},
      {SerialControllerError{S::ConnectionTimeout, ""}, "serial connection attempt timeout", "ConnectionTimeout"},
      {LEDSerialControllerError{P::InvalidParameter, "bad"}, "bad", "InvalidParameter(\"bad\")"},
      {LEDSerialControllerError{P::MissingParameter, "gone"}, "gone", "MissingParameter(\"gone\")"},
      {LEDSerialControllerError{P::InvalidData, "junk"}, "junk", "InvalidData(\"junk\")"},
      {LEDSerialControllerError{P::OutOfSync, "x"}, "out of sync: x", "OutOfSync(\"x\")"},
      {LEDSerialControllerError{P::NoAck, ""}, "did not receive acknowledgement", "NoAck"},
      {LEDSerialControllerError{P::SetupFailed, ""}, "setup failed", "SetupFailed"},
  };
  // display() is the user-facing text, and debug() is the kind with its quoted detail.
  for (const auto& [e, display, debug] : table) {
    EXPECT_EQ(e.display(), display);
    EXPECT_EQ(e.debug(), debug);
  }
}

}  // namespace
}  // namespace vantro::hardware
