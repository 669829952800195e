#pragma once
// From the Lights message of a ConnectLightsToAudioAnalyzer request to the
// settings of the output it describes. Pure; any thread.
//
// A message with only `serial_port` and `strips` maps to the serial lights
// exactly as they always were (no shaping). Every other field is checked on
// its own, with the same checks and messages as the same setting in a light
// URL, and a problem is named by the field's path in the request
// ("lights.network.leds must be a whole number from 1 to 65535 (got \"0\")").
//
// The checks of the older fields (a serial port, at least one strip) stay in
// the handler, in their old order, before this mapping runs.
#include <string>
#include <variant>

#include "hardware/led_protocol.hpp"
#include "hardware/light_pipeline.hpp"
#include "hardware/light_url.hpp"
#include "remote.pb.h"

namespace vantro {

struct SerialLightSettings {
  hardware::Lights lights;
  hardware::Shaping shaping;
  // Any shaping asked for: the colours then go through a light pipeline (and
  // its delay line) rather than straight to the light thread.
  bool shaped = false;
  // The LEDs of all strips (the power budget counts each).
  std::size_t leds = 0;
};

using LightSettings = std::variant<SerialLightSettings, hardware::NetworkLightConfig>;

// The settings, or the message of an INVALID_ARGUMENT answer.
std::variant<LightSettings, std::string> light_settings_from(const proto::grpc::Lights& msg);

// Whether the output shows a beat tracker's results: a network output with
// the pulse effect (it flashes on the tracked beats). Every other output
// needs a spectrum.
bool follows_beats(const LightSettings& settings);

}  // namespace vantro
