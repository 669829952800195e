/*
 * Turns a one-line URL into a NetworkLightConfig, checking each setting with range-bound parsers
 * that return an error naming the field instead of throwing. parse_light_url takes the scheme as
 * the protocol, then the host and port, then applies the query parameters through
 * set_light_option, the effect before all others. It ends with check_light_config for rules that
 * span several fields. set_light_option needs the protocol already set, and effect-specific keys
 * need their effect chosen. Each failure comes back as a LightConfigError whose message begins
 * with the field name.
 */
#include "hardware/light_url.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <set>

namespace vantro::hardware {
namespace {

using Error = std::optional<LightConfigError>;

// Builds the message as "<field> <message>", e.g. "leds must be a whole number from 1 to 65535
// (got "x")".
Error fail(std::string_view field, std::string message) {
  return LightConfigError{std::string(field), std::string(field) + " " + message};
}

// A whole decimal number within [lo, hi].
Error parse_int(std::string_view field, std::string_view text, long lo, long hi, long& out) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars must consume the whole text: "12x" stops at 'x' and is rejected, while an empty or
  // sign-only text and an out-of-range value set ec; all three give the same message.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return fail(field, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                           " (got \"" + std::string(text) + "\")");
  }
  out = v;
  return std::nullopt;
}

Error parse_float(std::string_view field, std::string_view text, double lo, double hi, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "nan", and every comparison with NaN is false, so isfinite is what rejects
  // it; "inf" fails here too.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi) {
    char range[64];
    // %g prints the bounds compactly, e.g. "0.1 to 1000".
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    return fail(field, "must be a number from " + std::string(range) + " (got \"" + std::string(text) + "\")");
  }
  out = v;
  return std::nullopt;
}

Error parse_bool(std::string_view field, std::string_view text, bool& out) {
  // Only these exact four spellings are accepted; the comma operator assigns out, then returns the
  // empty error.
  if (text == "1" || text == "true") return out = true, std::nullopt;
  if (text == "0" || text == "false") return out = false, std::nullopt;
  return fail(field, "must be 0 or 1 (got \"" + std::string(text) + "\")");
}

template <class Options>
Options* effect_options(NetworkLightConfig& c) {
  // Null when the effect currently chosen is of another kind, which callers report as a misplaced
  // setting.
  return std::get_if<Options>(&c.effect);
}

}  // namespace

// A key for another protocol matches no branch, because each condition also tests the protocol; it
// falls to the last branch and is reported as not a setting of this protocol.
Error set_light_option(NetworkLightConfig& c, std::string_view key, std::string_view value) {
  long n = 0;
  double x = 0;
  bool b = false;
  // False for DDP, which has no universes, so "universe" on a DDP light is an unknown setting.
  const bool universes = c.output.protocol != NetworkProtocol::ddp;
  if (key == "leds") {
    if (auto e = parse_int(key, value, 1, max_network_leds, n)) return e;
    c.leds = static_cast<std::size_t>(n);
  } else if (key == "universe" && universes) {
    const bool e131 = c.output.protocol == NetworkProtocol::e131;
    // The lower bound is e131::min_universe for E1.31 and 0 for Art-Net.
    if (auto e = parse_int(key, value, e131 ? e131::min_universe : 0, e131 ? e131::max_universe : artnet::max_universe, n))
      return e;
    c.output.universe = static_cast<std::uint16_t>(n);
  } else if (key == "priority" && c.output.protocol == NetworkProtocol::e131) {
    if (auto e = parse_int(key, value, 0, e131::max_priority, n)) return e;
    c.output.priority = static_cast<std::uint8_t>(n);
  } else if (key == "source_name" && c.output.protocol == NetworkProtocol::e131) {
    // Length must be at least 1 and below e131::source_name_size.
    if (value.empty() || value.size() >= e131::source_name_size) return fail(key, "must be 1 to 63 bytes long");
    c.output.source_name = value;
  } else if (key == "multicast" && c.output.protocol == NetworkProtocol::e131) {
    if (auto e = parse_bool(key, value, b)) return e;
    c.output.multicast = b;
  } else if (key == "interface" && c.output.protocol == NetworkProtocol::e131) {
    boost::system::error_code ec;
    // The parsed address is only a check; the text is stored as written.
    boost::asio::ip::make_address_v4(std::string(value), ec);
    if (ec) return fail(key, "must be an IPv4 address (got \"" + std::string(value) + "\")");
    c.output.multicast_interface = value;
  } else if (key == "effect") {
    auto e = effects::effect_named(value);
    if (!e) {
      return fail(key, "must be one of color, spectrum, level, pulse, scroll (got \"" + std::string(value) + "\")");
    }
    // Replaces the whole effect with that effect's default options, dropping any palette, mirror,
    // speed or reverse applied before.
    c.effect = std::move(*e);
  } else if (key == "palette" || key == "mirror") {
    auto* o = effect_options<effects::SpectrumOptions>(c);
    if (!o) return fail(key, "applies to the spectrum effect only");
    if (key == "mirror") {
      if (auto e = parse_bool(key, value, o->mirror)) return e;
    } else {
      auto p = effects::palette_named(value);
      if (!p) return fail(key, "must be one of rainbow, fire, ocean (got \"" + std::string(value) + "\")");
      o->palette = std::move(*p);
    }
  } else if (key == "speed" || key == "reverse") {
    auto* o = effect_options<effects::ScrollOptions>(c);
    if (!o) return fail(key, "applies to the scroll effect only");
    if (key == "reverse") {
      if (auto e = parse_bool(key, value, o->reverse)) return e;
    } else {
      if (auto e = parse_float(key, value, 0.1, 1000.0, x)) return e;
      o->leds_per_s = x;
    }
  } else if (key == "max_brightness") {
    if (auto e = parse_int(key, value, 0, 255, n)) return e;
    c.shaping.limits.max_brightness = static_cast<std::uint8_t>(n);
  } else if (key == "budget_ma") {
    if (auto e = parse_int(key, value, 0, 1'000'000, n)) return e;
    c.shaping.limits.budget_milliamps = static_cast<std::uint32_t>(n);
  } else if (key == "ma_per_channel") {
    if (auto e = parse_float(key, value, 0.1, 1000.0, x)) return e;
    c.shaping.limits.milliamps_per_channel = static_cast<float>(x);
  } else if (key == "gamma") {
    if (auto e = parse_float(key, value, 0.1, 5.0, x)) return e;
    c.shaping.gamma = static_cast<float>(x);
  } else if (key == "auto_gain") {
    if (auto e = parse_bool(key, value, b)) return e;
    // 1 enables auto gain with default AutoGainOptions; 0 turns it off.
    c.shaping.auto_gain = b ? std::optional<AutoGainOptions>(AutoGainOptions{}) : std::nullopt;
  } else if (key == "delay_ms") {
    // The upper bound comes from DelayLine::max_delay, so the range follows the delay line's
    // limit.
    if (auto e = parse_int(key, value, 0, DelayLine::max_delay.count(), n)) return e;
    c.shaping.delay = std::chrono::milliseconds(n);
  } else {
    return fail(key, "is not a setting of " + std::string(network_protocol_name(c.output.protocol)) + " lights");
  }
  return std::nullopt;
}

Error check_light_config(const NetworkLightConfig& c) {
  // 0 means leds was never given, since the default is 0 and set_light_option accepts only 1 or
  // more.
  if (c.leds == 0) return fail("leds", "is required (the number of LEDs, 1 to 65535)");
  if (c.output.protocol != NetworkProtocol::ddp) {
    const std::size_t per = c.output.protocol == NetworkProtocol::e131 ? e131::pixels_per_universe
                                                                       : artnet::pixels_per_universe;
    // Ceiling division counts the universes needed: with per pixels each, 2*per+1 LEDs need 3
    // universes, so starting at universe 5 the last is 5+3-1 = 7.
    const std::size_t last = c.output.universe + (c.leds + per - 1) / per - 1;
    const std::size_t max = c.output.protocol == NetworkProtocol::e131 ? e131::max_universe : artnet::max_universe;
    if (last > max) {
      return fail("leds", "need universes up to " + std::to_string(last) + ", past the last one, " +
                              std::to_string(max));
    }
  }
  // A missing host is allowed only for E1.31 multicast.
  const bool multicast = c.output.protocol == NetworkProtocol::e131 && c.output.multicast;
  if (c.output.host.empty() && !multicast) return fail("host", "is required");
  if (!c.output.multicast_interface.empty() && !multicast) return fail("interface", "needs multicast=1");
  return std::nullopt;
}

std::variant<NetworkLightConfig, LightConfigError> parse_light_url(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  // The error is built directly; the URL text is quoted back to the user.
  if (!parsed) return *fail("url", "is not a URL like ddp://host:4048?leds=120 (got \"" + std::string(text) + "\")");
  const auto& u = *parsed;
  NetworkLightConfig c;
  const auto protocol = network_protocol_named(u.scheme());
  if (!protocol) {
    return *fail("protocol", "must be ddp, e131 or artnet (got \"" + std::string(u.scheme()) + "\")");
  }
  c.output.protocol = *protocol;
  // Art-Net accepts universe 0, so its default is reset to 0; other protocols keep NetworkOutput's
  // default.
  if (*protocol == NetworkProtocol::artnet) c.output.universe = 0;
  // Only a scheme, host, port and query are allowed; any user info, fragment or path other than
  // "/" is rejected.
  if (u.has_userinfo() || u.has_fragment() || !(u.path().empty() || u.path() == "/")) {
    return *fail("url", "takes a host, a port and settings only (got \"" + std::string(text) + "\")");
  }
  std::string host = u.host_type() == boost::urls::host_type::name ? std::string(u.host_name())
                                                                   : std::string(u.host_address());
  // Strips the brackets around an IPv6 literal so host holds the bare address; a bare "[]" is left
  // unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  c.output.host = host;
  if (u.has_port()) {
    long port = 0;
    if (auto e = parse_int("port", u.port(), 1, 65535, port)) return *e;
    c.output.port = static_cast<std::uint16_t>(port);
  }
  // The effect first, so its own settings find it whatever their order.
  std::set<std::string> seen;
  // This first pass rejects any duplicate key, effect included, before any other setting is
  // applied.
  for (const auto& p : u.params()) {
    if (!seen.insert(p.key).second) return *fail(p.key, "is given twice");
    if (p.key == "effect") {
      if (auto e = set_light_option(c, p.key, p.value)) return *e;
    }
  }
  // The second pass applies the remaining settings in URL order; the first failing one ends
  // parsing.
  for (const auto& p : u.params()) {
    if (p.key == "effect") continue;
    if (auto e = set_light_option(c, p.key, p.value)) return *e;
  }
  // Runs after every setting, so the cross-field rules see the final values.
  if (auto e = check_light_config(c)) return *e;
  return c;
}

}  // namespace vantro::hardware
