// Network lights described by a URL: what each form sets, and the message
// for each bad setting, naming its field.
#include <gtest/gtest.h>

#include "hardware/light_url.hpp"

namespace vantro::hardware {
namespace {

// Parses a URL that is expected to be valid. A rejection is recorded as a test failure with its
// message, and a default config is returned so the caller's checks fail instead of std::get
// throwing.
NetworkLightConfig ok(std::string_view url) {
  auto r = parse_light_url(url);
  if (auto* e = std::get_if<LightConfigError>(&r)) ADD_FAILURE() << url << ": " << e->message;
  return std::get_if<NetworkLightConfig>(&r) ? std::get<NetworkLightConfig>(r) : NetworkLightConfig{};
}

TEST(LightUrl, Forms) {
  auto c = ok("ddp://192.168.1.50?leds=120");
  EXPECT_EQ(c.output.protocol, NetworkProtocol::ddp);
  EXPECT_EQ(c.output.host, "192.168.1.50");
  EXPECT_EQ(c.output.port, 0) << "the protocol's own port";
  EXPECT_EQ(c.leds, 120u);
  EXPECT_EQ(c.effect.index(), 0u) << "color by default";
  // Without the optional settings, brightness is uncapped at 255, gamma and automatic gain stay
  // unset, and there is no delay.
  EXPECT_EQ(c.shaping.limits.max_brightness, 255);
  EXPECT_FALSE(c.shaping.gamma);
  EXPECT_FALSE(c.shaping.auto_gain);
  EXPECT_EQ(c.shaping.delay.count(), 0);

  // The host may be a name, an explicit port replaces the default, and %20 in a value is decoded
  // to a space.
  c = ok("e131://strip.local:5569?leds=300&universe=7&priority=150&source_name=Stage%20left");
  EXPECT_EQ(c.output.protocol, NetworkProtocol::e131);
  EXPECT_EQ(c.output.host, "strip.local");
  EXPECT_EQ(c.output.port, 5569);
  EXPECT_EQ(c.output.universe, 7);
  EXPECT_EQ(c.output.priority, 150);
  EXPECT_EQ(c.output.source_name, "Stage left");

  c = ok("e131://?leds=10&multicast=1&interface=127.0.0.1");
  EXPECT_TRUE(c.output.multicast);
  EXPECT_EQ(c.output.multicast_interface, "127.0.0.1");

  // The brackets around an IPv6 literal are stripped from the host.
  c = ok("artnet://[::1]:6455?leds=10");
  EXPECT_EQ(c.output.host, "::1");
  EXPECT_EQ(c.output.universe, 0) << "Art-Net counts universes from 0";

  // Effect settings may come before the effect.
  c = ok("ddp://h?palette=fire&mirror=1&effect=spectrum&leds=5&max_brightness=128&budget_ma=2000"
         "&ma_per_channel=12.5&gamma=2.2&auto_gain=1&delay_ms=150");
  // std::get throws unless the effect is spectrum, so this also proves that effect=spectrum took
  // hold even though palette and mirror came before it.
  const auto& s = std::get<effects::SpectrumOptions>(c.effect);
  EXPECT_TRUE(s.mirror);
  EXPECT_EQ(s.palette.stops.front(), (Rgb{64, 0, 0}));
  EXPECT_EQ(c.shaping.limits.max_brightness, 128);
  // budget_ma and ma_per_channel map to budget_milliamps and milliamps_per_channel; delay_ms
  // becomes the delay's count in milliseconds.
  EXPECT_EQ(c.shaping.limits.budget_milliamps, 2000u);
  EXPECT_FLOAT_EQ(c.shaping.limits.milliamps_per_channel, 12.5f);
  EXPECT_FLOAT_EQ(*c.shaping.gamma, 2.2f);
  EXPECT_TRUE(c.shaping.auto_gain);
  EXPECT_EQ(c.shaping.delay.count(), 150);

  // speed becomes leds_per_s, and reverse accepts true, while auto_gain takes only 0 or 1, as the
  // error table shows.
  c = ok("ddp://h?leds=5&effect=scroll&speed=12.5&reverse=true");
  EXPECT_DOUBLE_EQ(std::get<effects::ScrollOptions>(c.effect).leds_per_s, 12.5);
  EXPECT_TRUE(std::get<effects::ScrollOptions>(c.effect).reverse);
}

TEST(LightUrl, ErrorsNameTheField) {
  struct Case {
    const char* url;
    const char* field;
    const char* message;
  };
  // Notable rows: ports 0 and 70000 fall outside 1 to 65535. 171 LEDs need two universes of 170,
  // so a start at 63999 would need 64000. An unknown key such as colour gets the same message as a
  // setting of another protocol. palette and speed are refused unless their effect is chosen, and
  // nan fails the gamma range.
  const std::vector<Case> table = {
      {"not a url", "url", "url is not a URL like ddp://host:4048?leds=120 (got \"not a url\")"},
      {"udp://h?leds=1", "protocol", "protocol must be ddp, e131 or artnet (got \"udp\")"},
      {"ddp://h/strip?leds=1", "url", "url takes a host, a port and settings only (got \"ddp://h/strip?leds=1\")"},
      {"ddp://h:0?leds=1", "port", "port must be a whole number from 1 to 65535 (got \"0\")"},
      {"ddp://h:70000?leds=1", "port", "port must be a whole number from 1 to 65535 (got \"70000\")"},
      {"ddp://h", "leds", "leds is required (the number of LEDs, 1 to 65535)"},
      {"ddp://h?leds=0", "leds", "leds must be a whole number from 1 to 65535 (got \"0\")"},
      {"ddp://h?leds=12x", "leds", "leds must be a whole number from 1 to 65535 (got \"12x\")"},
      {"ddp://?leds=1", "host", "host is required"},
      {"ddp://h?leds=1&leds=2", "leds", "leds is given twice"},
      {"ddp://h?leds=1&universe=2", "universe", "universe is not a setting of ddp lights"},
      {"ddp://h?leds=1&colour=red", "colour", "colour is not a setting of ddp lights"},
      {"e131://h?leds=1&universe=0", "universe", "universe must be a whole number from 1 to 63999 (got \"0\")"},
      {"e131://h?leds=171&universe=63999", "leds", "leds need universes up to 64000, past the last one, 63999"},
      {"artnet://h?leds=1&universe=32768", "universe", "universe must be a whole number from 0 to 32767 (got \"32768\")"},
      {"e131://h?leds=1&priority=201", "priority", "priority must be a whole number from 0 to 200 (got \"201\")"},
      {"e131://h?leds=1&interface=eth0", "interface", "interface must be an IPv4 address (got \"eth0\")"},
      {"e131://h?leds=1&interface=127.0.0.1", "interface", "interface needs multicast=1"},
      {"ddp://h?leds=1&effect=strobe", "effect",
       "effect must be one of color, spectrum, level, pulse, scroll (got \"strobe\")"},
      {"ddp://h?leds=1&palette=fire", "palette", "palette applies to the spectrum effect only"},
      {"ddp://h?leds=1&effect=spectrum&palette=plaid", "palette",
       "palette must be one of rainbow, fire, ocean (got \"plaid\")"},
      {"ddp://h?leds=1&effect=level&speed=3", "speed", "speed applies to the scroll effect only"},
      {"ddp://h?leds=1&effect=scroll&speed=0", "speed", "speed must be a number from 0.1 to 1000 (got \"0\")"},
      {"ddp://h?leds=1&max_brightness=256", "max_brightness",
       "max_brightness must be a whole number from 0 to 255 (got \"256\")"},
      {"ddp://h?leds=1&gamma=nan", "gamma", "gamma must be a number from 0.1 to 5 (got \"nan\")"},
      {"ddp://h?leds=1&auto_gain=yes", "auto_gain", "auto_gain must be 0 or 1 (got \"yes\")"},
      {"ddp://h?leds=1&delay_ms=2001", "delay_ms", "delay_ms must be a whole number from 0 to 2000 (got \"2001\")"},
      {"ddp://h?leds=1&delay_ms=-1", "delay_ms", "delay_ms must be a whole number from 0 to 2000 (got \"-1\")"},
  };
  for (const auto& c : table) {
    const auto r = parse_light_url(c.url);
    const auto* e = std::get_if<LightConfigError>(&r);
    // ASSERT_TRUE ends the test at the first URL that parses, because the error is dereferenced on
    // the next line.
    ASSERT_TRUE(e) << c.url;
    // Both the field name, spelled as it appears in the URL, and the whole message must match.
    EXPECT_EQ(*e, (LightConfigError{c.field, c.message})) << c.url;
  }
}

TEST(LightUrl, ParsedSettingsBuildAWorkingPipeline) {
  // Whatever the URL accepts, the pipeline takes without throwing.
  for (const char* url : {"ddp://h?leds=3&gamma=0.1&delay_ms=2000&auto_gain=1&effect=pulse",
                          "e131://h?leds=3&gamma=5&delay_ms=0&effect=level&budget_ma=0"}) {
    const auto c = ok(url);
    // gamma 0.1 and 5, and delays of 0 and 2000 ms, are the edges of the URL's ranges, so the
    // pipeline constructor must accept those edges.
    LightPipeline p(c.effect, c.leds, c.shaping);
    // Whatever the effect, the render gives one pixel per LED, here three.
    EXPECT_EQ(p.render(0.5f, std::vector<float>(24, 0.5f), 0.0).size(), 3u) << url;
  }
}

}  // namespace
}  // namespace vantro::hardware
