#pragma once
// A network light described in one line, as the command line takes it:
//
//   ddp://host[:port]?leds=N[&setting=value...]
//   e131://host[:port]?leds=N&universe=U&priority=P&source_name=NAME
//   e131://?leds=N&multicast=1[&interface=ADDR]    (239.255.hi.lo per universe)
//   artnet://host[:port]?leds=N&universe=U
//
// Settings of every light: effect (color, spectrum, level, pulse, scroll),
// palette and mirror (spectrum), speed (LEDs a second) and reverse (scroll),
// max_brightness (0..255), budget_ma and ma_per_channel (power budget),
// gamma (0.1..5), auto_gain (0 or 1), delay_ms (0..2000).
//
// Each setting is checked on its own (set_light_option), so a request that
// carries the same settings as fields gets the same checks and the same
// messages, each naming its field. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "hardware/effects.hpp"
#include "hardware/light_pipeline.hpp"
#include "hardware/network_sender.hpp"

namespace vantro::hardware {

struct NetworkLightConfig {
  NetworkOutput output;
  std::size_t leds = 0;
  effects::Effect::Options effect{};
  Shaping shaping;
};

// A setting that cannot be used: `field` names it, `message` says why and
// starts with the field's name.
struct LightConfigError {
  std::string field;
  std::string message;
  friend bool operator==(const LightConfigError&, const LightConfigError&) = default;
};

// The most LEDs one light drives.
inline constexpr std::size_t max_network_leds = 65535;

// Applies one setting by name to `config` (whose protocol is already set).
// Settings of an effect need that effect chosen first. Returns the error, or
// an empty optional.
std::optional<LightConfigError> set_light_option(NetworkLightConfig& config, std::string_view key,
                                                 std::string_view value);

// Checks what only the whole configuration shows: leds given, the last
// universe within range, a host unless multicast.
std::optional<LightConfigError> check_light_config(const NetworkLightConfig& config);

std::variant<NetworkLightConfig, LightConfigError> parse_light_url(std::string_view url);

}  // namespace vantro::hardware
