// From the Lights message of a request to the output's settings: the older
// fields alone keep the serial lights as they were, every new field lands in
// its setting, and each bad value is refused with its field's path.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "server/light_request.hpp"

namespace vantro {
namespace {

namespace hw = vantro::hardware;

// Parses protobuf text format into a Lights message; a parse error is recorded as a failure naming
// the text, but the partly filled message is still returned so the calling test carries on.
proto::grpc::Lights lights(const std::string& text) {
  proto::grpc::Lights m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Runs the text through light_settings_from, whose result holds either an error string or a
// LightSettings, itself one of two kinds of output; an error or the other kind adds a failure and
// yields a default T, so later expectations fail on its empty fields instead of crashing.
template <class T>
T mapped(const std::string& text) {
  auto r = light_settings_from(lights(text));
  if (auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << text << ": " << *e;
    return {};
  }
  // Past the error check the variant must hold LightSettings, so std::get cannot throw here.
  auto& s = std::get<LightSettings>(r);
  if (!std::holds_alternative<T>(s)) {
    ADD_FAILURE() << text << ": the other kind of output";
    return {};
  }
  return std::get<T>(s);
}

TEST(LightRequest, OlderFieldsAloneKeepTheSerialLightsUnshaped) {
  auto s = mapped<SerialLightSettings>(
      R"(serial_port: "/dev/ttyUSB0" strips { num_lights: 60 pin: 6 } strips { num_lights: 30 pin: -1 })");
  EXPECT_EQ(s.lights.serial_port, "/dev/ttyUSB0");
  // Each LightStrip lists the pin first and the light count second, so {6, 60} is the strip with
  // num_lights 60 on pin 6, and the strips keep their request order.
  EXPECT_EQ(s.lights.strips, (std::vector<hw::LightStrip>{{6, 60}, {-1, 30}}));
  EXPECT_FALSE(s.shaped);
  // leds is the total over the strips: 60 + 30 = 90.
  EXPECT_EQ(s.leds, 90u);
  // An effect of `color` is the serial lights' own: still nothing to shape.
  s = mapped<SerialLightSettings>(R"(serial_port: "/dev/x" strips { num_lights: 1 } effect { name: "color" })");
  EXPECT_FALSE(s.shaped);
}

TEST(LightRequest, ShapingAppliesToSerialLightsToo) {
  auto s = mapped<SerialLightSettings>(R"(serial_port: "/dev/x" strips { num_lights: 60 pin: 6 }
      max_brightness: 0 power_budget { milliamps: 500 milliamps_per_channel: 12.5 } auto_gain: true
      gamma: 2.2 delay_ms: 2000)");
  EXPECT_TRUE(s.shaped);
  // Field presence decides shaping, so an explicit max_brightness of 0 turns shaping on and sets
  // brightness 0 instead of the 255 that network outputs get when the field is left out.
  EXPECT_EQ(s.shaping.limits.max_brightness, 0) << "0 is a value, not absence";
  EXPECT_EQ(s.shaping.limits.budget_milliamps, 500u);
  EXPECT_FLOAT_EQ(s.shaping.limits.milliamps_per_channel, 12.5f);
  EXPECT_TRUE(s.shaping.auto_gain);
  ASSERT_TRUE(s.shaping.gamma);
  EXPECT_FLOAT_EQ(*s.shaping.gamma, 2.2f);
  EXPECT_EQ(s.shaping.delay.count(), 2000);

  // Each one alone is enough to shape.
  for (const char* one : {"max_brightness: 255", "power_budget { milliamps: 1 }", "auto_gain: true", "gamma: 1",
                          "delay_ms: 1"}) {
    // The shaping field goes after a space, so each text stays one valid message.
    auto t = mapped<SerialLightSettings>(std::string(R"(serial_port: "/dev/x" strips { num_lights: 1 } )") + one);
    EXPECT_TRUE(t.shaped) << one;
  }
}

// Protocol names map to NetworkProtocol values, fields left out take defaults, and effect options
// land in the matching alternative of the effect variant.
TEST(LightRequest, NetworkOutputs) {
  auto c = mapped<hw::NetworkLightConfig>(R"(network { protocol: "ddp" host: "10.0.0.7" leds: 120 })");
  EXPECT_EQ(c.output.protocol, hw::NetworkProtocol::ddp);
  EXPECT_EQ(c.output.host, "10.0.0.7");
  EXPECT_EQ(c.output.port, 0) << "the protocol's own port";
  EXPECT_EQ(c.leds, 120u);
  EXPECT_EQ(c.effect.index(), 0u) << "color by default";
  EXPECT_EQ(c.shaping.limits.max_brightness, 255);
  EXPECT_FALSE(c.shaping.gamma);

  c = mapped<hw::NetworkLightConfig>(R"(network { protocol: "e131" host: "strip" port: 5569 leds: 400
      universe: 7 priority: 0 source_name: "Stage left" })");
  EXPECT_EQ(c.output.port, 5569);
  EXPECT_EQ(c.output.universe, 7);
  EXPECT_EQ(c.output.priority, 0);
  EXPECT_EQ(c.output.source_name, "Stage left");

  // With multicast on, no host is needed, and a universe left out takes each protocol's first: 1
  // for E1.31 here and 0 for Art-Net below.
  c = mapped<hw::NetworkLightConfig>(
      R"(network { protocol: "e131" leds: 10 multicast: true multicast_interface: "127.0.0.1" })");
  EXPECT_TRUE(c.output.multicast);
  EXPECT_EQ(c.output.multicast_interface, "127.0.0.1");
  EXPECT_EQ(c.output.universe, 1) << "E1.31 starts at universe 1";

  c = mapped<hw::NetworkLightConfig>(R"(network { protocol: "artnet" host: "a" leds: 10 })");
  EXPECT_EQ(c.output.universe, 0) << "Art-Net starts at universe 0";

  c = mapped<hw::NetworkLightConfig>(R"(network { protocol: "ddp" host: "a" leds: 10 }
      effect { name: "spectrum" palette: "fire" mirror: true } max_brightness: 90 delay_ms: 250)");
  auto* spectrum = std::get_if<hw::effects::SpectrumOptions>(&c.effect);
  ASSERT_TRUE(spectrum);
  EXPECT_TRUE(spectrum->mirror);
  // The palette named in the request resolves to the same colour stops that palette_named returns
  // for that name.
  EXPECT_EQ(spectrum->palette.stops, hw::effects::palette_named("fire")->stops);
  EXPECT_EQ(c.shaping.limits.max_brightness, 90);
  EXPECT_EQ(c.shaping.delay.count(), 250);

  c = mapped<hw::NetworkLightConfig>(
      R"(network { protocol: "ddp" host: "a" leds: 10 } effect { name: "scroll" speed: 12.5 reverse: true })");
  auto* scroll = std::get_if<hw::effects::ScrollOptions>(&c.effect);
  ASSERT_TRUE(scroll);
  // Speed is read as LEDs per second and kept as a double.
  EXPECT_DOUBLE_EQ(scroll->leds_per_s, 12.5);
  EXPECT_TRUE(scroll->reverse);
}

TEST(LightRequest, BadValuesNameTheirField) {
  // These are valid network and serial prefixes, so each case that adds to them fails only on the
  // field it adds.
  const std::string ddp = R"(network { protocol: "ddp" host: "a" leds: 10 } )";
  const std::string serial = R"(serial_port: "/dev/x" strips { num_lights: 1 } )";
  // Each pair is a request and the exact error it must give; fields left out read as zero, so a
  // missing leds or milliamps shows as got "0", and 171 E1.31 LEDs need 513 channels, one past a
  // 512-slot universe, so starting at 63999 they spill into 64000.
  const std::pair<std::string, std::string> cases[] = {
      {R"(network { protocol: "udp" host: "a" leds: 1 })",
       R"(lights.network.protocol must be ddp, e131 or artnet (got "udp"))"},
      {R"(network { protocol: "ddp" host: "a" })", R"(lights.network.leds must be a whole number from 1 to 65535 (got "0"))"},
      {R"(network { protocol: "ddp" host: "a" leds: 65536 })",
       R"(lights.network.leds must be a whole number from 1 to 65535 (got "65536"))"},
      {R"(network { protocol: "ddp" leds: 1 })", "lights.network.host is required"},
      {R"(network { protocol: "ddp" host: "a" leds: 1 port: 70000 })",
       R"(lights.network.port must be a whole number from 1 to 65535 (got "70000"))"},
      {R"(network { protocol: "ddp" host: "a" leds: 1 port: -1 })",
       R"(lights.network.port must be a whole number from 1 to 65535 (got "-1"))"},
      {R"(network { protocol: "ddp" host: "a" leds: 1 universe: 2 })",
       "lights.network.universe is not a setting of ddp lights"},
      {R"(network { protocol: "e131" host: "a" leds: 1 universe: 0 })",
       R"(lights.network.universe must be a whole number from 1 to 63999 (got "0"))"},
      {R"(network { protocol: "e131" host: "a" leds: 171 universe: 63999 })",
       "lights.network.leds need universes up to 64000, past the last one, 63999"},
      {R"(network { protocol: "e131" host: "a" leds: 1 priority: 201 })",
       R"(lights.network.priority must be a whole number from 0 to 200 (got "201"))"},
      {R"(network { protocol: "e131" host: "a" leds: 1 source_name: "" })",
       "lights.network.source_name must be 1 to 63 bytes long"},
      {R"(network { protocol: "e131" host: "a" leds: 1 multicast_interface: "127.0.0.1" })",
       "lights.network.multicast_interface needs multicast=1"},
      {R"(network { protocol: "e131" leds: 1 multicast: true multicast_interface: "lo" })",
       R"(lights.network.multicast_interface must be an IPv4 address (got "lo"))"},
      {R"(serial_port: "/dev/x" network { protocol: "ddp" host: "a" leds: 1 })",
       "lights.serial_port must be empty for a network output"},
      {R"(strips { num_lights: 1 } network { protocol: "ddp" host: "a" leds: 1 })",
       "lights.strips must be empty for a network output"},
      {ddp + R"(effect { name: "strobe" })",
       R"(lights.effect.name must be one of color, spectrum, level, pulse, scroll (got "strobe"))"},
      {ddp + R"(effect { palette: "fire" })", "lights.effect.palette applies to the spectrum effect only"},
      {ddp + R"(effect { name: "spectrum" palette: "neon" })",
       R"(lights.effect.palette must be one of rainbow, fire, ocean (got "neon"))"},
      {ddp + R"(effect { name: "level" reverse: true })", "lights.effect.reverse applies to the scroll effect only"},
      {ddp + R"(effect { name: "scroll" speed: 0 })", R"(lights.effect.speed must be a number from 0.1 to 1000 (got "0"))"},
      {serial + R"(effect { name: "spectrum" })",
       "lights.effect.name spectrum needs a network output (serial lights show one colour)"},
      {ddp + "max_brightness: 256", R"(lights.max_brightness must be a whole number from 0 to 255 (got "256"))"},
      {serial + "max_brightness: -1", R"(lights.max_brightness must be a whole number from 0 to 255 (got "-1"))"},
      {ddp + "power_budget { }", R"(lights.power_budget.milliamps must be a whole number from 1 to 1000000 (got "0"))"},
      {ddp + "power_budget { milliamps: 100 milliamps_per_channel: 0 }",
       R"(lights.power_budget.milliamps_per_channel must be a number from 0.1 to 1000 (got "0"))"},
      {ddp + "gamma: 0", R"(lights.gamma must be a number from 0.1 to 5 (got "0"))"},
      {serial + "gamma: nan", R"(lights.gamma must be a number from 0.1 to 5 (got "nan"))"},
      {ddp + "delay_ms: 2001", R"(lights.delay_ms must be a whole number from 0 to 2000 (got "2001"))"},
      {serial + "delay_ms: -5", R"(lights.delay_ms must be a whole number from 0 to 2000 (got "-5"))"},
      // The strips' own checks, for the older fields.
      {R"(serial_port: "/dev/x" strips { num_lights: 1 pin: 200 })",
       "light strip 0: pin 200 does not fit a signed byte (-128 to 127)"},
  };
  // Each case must be refused with exactly its message; ASSERT_TRUE stops the test at the first
  // accepted case, because there is then no error to compare.
  for (const auto& [text, message] : cases) {
    auto r = light_settings_from(lights(text));
    auto* e = std::get_if<std::string>(&r);
    ASSERT_TRUE(e) << text << " was accepted";
    EXPECT_EQ(*e, message) << text;
  }
}

}  // namespace
}  // namespace vantro
