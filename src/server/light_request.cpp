/*
 * Turns a Lights request message into serial or network light settings, or into an error text that
 * names the bad field by its path in the request. Each field is passed as a key and a text value
 * through hw::set_light_option, and its error message gets the field's path put in front of it.
 * Network fields go in first, then the effect, then shaping, all into one NetworkLightConfig. A
 * serial request keeps only that config's shaping. The first problem found is returned, and no
 * later field is checked.
 */
#include "server/light_request.hpp"

#include <charconv>
#include <optional>

namespace vantro {
namespace {

namespace hw = vantro::hardware;
namespace pg = proto::grpc;

using Problem = std::optional<std::string>;

std::string text_of(long v) { return std::to_string(v); }

// std::to_chars writes the shortest text that reads back to the same double, so 2.5 becomes "2.5".
// If it fails, the text is "nan".
std::string text_of(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "nan";
}

// One setting through the checks the URL form uses; the error names the
// field by its path in the request.
Problem apply(hw::NetworkLightConfig& c, const std::string& prefix, std::string_view key, const std::string& value) {
  // The option's message is prefixed, so with prefix "lights." a message "gamma must be ..."
  // becomes "lights.gamma must be ...".
  if (auto e = hw::set_light_option(c, key, value)) return prefix + e->message;
  return std::nullopt;
}

Problem apply_effect(hw::NetworkLightConfig& c, const pg::LightEffect& e, bool network) {
  const std::string prefix = "lights.effect.";
  if (!e.name().empty()) {
    // The option is named "effect", but the request field is "name". Cutting the prefix plus the 6
    // letters of "effect" and putting "lights.effect.name" in front renames it in the message.
    if (auto p = apply(c, prefix, "effect", e.name())) return "lights.effect.name" + p->substr(prefix.size() + 6);
  }
  // Any effect other than the variant's first alternative is refused when no network output was
  // given.
  if (!network && c.effect.index() != 0) {
    return "lights.effect.name " + e.name() + " needs a network output (serial lights show one colour)";
  }
  if (e.has_palette()) {
    if (auto p = apply(c, prefix, "palette", e.palette())) return p;
  }
  if (e.mirror()) {
    if (auto p = apply(c, prefix, "mirror", "1")) return p;
  }
  if (e.has_speed()) {
    if (auto p = apply(c, prefix, "speed", text_of(e.speed()))) return p;
  }
  if (e.reverse()) {
    if (auto p = apply(c, prefix, "reverse", "1")) return p;
  }
  return std::nullopt;
}

Problem apply_shaping(hw::NetworkLightConfig& c, const pg::Lights& m) {
  const std::string prefix = "lights.";
  if (m.has_max_brightness()) {
    if (auto p = apply(c, prefix, "max_brightness", text_of(static_cast<long>(m.max_brightness())))) return p;
  }
  if (m.has_power_budget()) {
    const auto& b = m.power_budget();
    // The milliamps range is checked here, with its own message, before the shared budget_ma check
    // runs.
    if (b.milliamps() < 1 || b.milliamps() > 1'000'000) {
      return "lights.power_budget.milliamps must be a whole number from 1 to 1000000 (got \"" +
             text_of(static_cast<long>(b.milliamps())) + "\")";
    }
    if (auto p = apply(c, "lights.power_budget.", "budget_ma", text_of(static_cast<long>(b.milliamps())))) return p;
    if (b.has_milliamps_per_channel()) {
      if (auto p = apply(c, "lights.power_budget.", "ma_per_channel", text_of(b.milliamps_per_channel()))) {
        // This swaps the URL key for the request's field name: everything up to and including
        // "ma_per_channel" is replaced by "lights.power_budget.milliamps_per_channel".
        return "lights.power_budget.milliamps_per_channel" + p->substr(std::string("lights.power_budget.ma_per_channel").size());
      }
    }
  }
  if (m.auto_gain()) {
    if (auto p = apply(c, prefix, "auto_gain", "1")) return p;
  }
  if (m.has_gamma()) {
    if (auto p = apply(c, prefix, "gamma", text_of(m.gamma()))) return p;
  }
  if (m.delay_ms() != 0) {
    if (auto p = apply(c, prefix, "delay_ms", text_of(static_cast<long>(m.delay_ms())))) return p;
  }
  return std::nullopt;
}

Problem apply_network(hw::NetworkLightConfig& c, const pg::NetworkLightOutput& n) {
  const std::string prefix = "lights.network.";
  const auto protocol = hw::network_protocol_named(n.protocol());
  if (!protocol) {
    return prefix + "protocol must be ddp, e131 or artnet (got \"" + n.protocol() + "\")";
  }
  c.output.protocol = *protocol;
  // For Art-Net the universe starts at 0. Because this runs before the optional universe field, a
  // universe given in the request still overrides it.
  if (*protocol == hw::NetworkProtocol::artnet) c.output.universe = 0;
  c.output.host = n.host();
  if (n.port() < 0 || n.port() > 65535) {
    return prefix + "port must be a whole number from 1 to 65535 (got \"" + text_of(static_cast<long>(n.port())) +
           "\")";
  }
  c.output.port = static_cast<std::uint16_t>(n.port());
  // leds is applied even when the field is unset, so a zero count is reported as a problem.
  if (auto p = apply(c, prefix, "leds", text_of(static_cast<long>(n.leds())))) return p;
  if (n.has_universe()) {
    if (auto p = apply(c, prefix, "universe", text_of(static_cast<long>(n.universe())))) return p;
  }
  if (n.has_priority()) {
    if (auto p = apply(c, prefix, "priority", text_of(static_cast<long>(n.priority())))) return p;
  }
  if (n.has_source_name()) {
    if (auto p = apply(c, prefix, "source_name", n.source_name())) return p;
  }
  if (n.multicast()) {
    if (auto p = apply(c, prefix, "multicast", "1")) return p;
  }
  if (!n.multicast_interface().empty()) {
    if (auto p = apply(c, prefix, "interface", n.multicast_interface())) {
      // "interface" is 9 letters. The URL key is cut off and replaced by the request's field name.
      return prefix + "multicast_interface" + p->substr(prefix.size() + 9);
    }
  }
  // After each field has passed on its own, the whole config is checked. The field it reports
  // begins its message and is renamed in the same way.
  if (auto e = hw::check_light_config(c)) {
    const std::string field = e->field == "interface" ? "multicast_interface" : e->field;
    return prefix + field + e->message.substr(e->field.size());
  }
  return std::nullopt;
}

}  // namespace

std::variant<LightSettings, std::string> light_settings_from(const pg::Lights& m) {
  hw::NetworkLightConfig c;
  const bool network = m.has_network();
  if (network) {
    // A network output takes no serial fields, so either one being set is an error.
    if (!m.serial_port().empty()) return std::string("lights.serial_port must be empty for a network output");
    if (m.strips_size() != 0) return std::string("lights.strips must be empty for a network output");
    // The network part goes first, because the effect check needs to know whether a network output
    // exists.
    if (auto p = apply_network(c, m.network())) return *p;
  }
  if (m.has_effect()) {
    if (auto p = apply_effect(c, m.effect(), network)) return *p;
  }
  if (auto p = apply_shaping(c, m)) return *p;
  if (network) return LightSettings{std::move(c)};

  SerialLightSettings s;
  s.lights.serial_port = m.serial_port();
  s.lights.strips.reserve(static_cast<std::size_t>(m.strips_size()));
  for (const auto& strip : m.strips()) s.lights.strips.push_back({strip.pin(), strip.num_lights()});
  if (auto problem = hw::strips_problem(s.lights.strips)) return *problem;
  // The LED count is the sum over strips, so strips of 30 and 60 lights give 90.
  for (const auto& strip : s.lights.strips) s.leds += static_cast<std::size_t>(strip.num_lights);
  s.shaping = c.shaping;
  // This mirrors each condition in apply_shaping. With none of them set, the colours bypass the
  // pipeline.
  s.shaped = m.has_max_brightness() || m.has_power_budget() || m.auto_gain() || m.has_gamma() || m.delay_ms() != 0;
  return LightSettings{std::move(s)};
}

bool follows_beats(const LightSettings& settings) {
  const auto* net = std::get_if<hw::NetworkLightConfig>(&settings);
  return net != nullptr && std::holds_alternative<hw::effects::PulseOptions>(net->effect);
}

}  // namespace vantro
