/*
 * Turns Origin header text into scheme, lower-case host and numeric port, splits Host header
 * values, and writes an origin back in canonical form. parse_origin checks the scheme and drops
 * one trailing slash. It then hands the authority to split_host, which handles bracketed IPv6 and
 * the allowed host characters. The port text it returns is converted and range-checked in
 * parse_origin, or replaced by the scheme's default. origin_text reverses this, bracketing any
 * host that holds a colon and leaving default ports out.
 */
#include "net/origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vantro::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> split_host(std::string_view authority) {
  std::string_view host, port;
  // Bracketed form: the host is what lies between '[' and the first ']', and only ":port" or
  // nothing may follow, so "[::1]x" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Unbracketed form splits at the first colon, so an unbracketed "::1" leaves an empty host and
    // "a:b:c" leaves port "b:c"; both fail the checks below.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
  });
  // An empty port passes, since all_of over nothing is true; it means "absent", and the number's
  // range is left to the caller.
  if (!host_ok || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  return std::pair{lower_text(host), port};
}

bool is_loopback_host(std::string_view host) {
  // An address in 127.0.0.0/8 written as such, not a name that starts alike.
  return host == "localhost" || host == "::1" ||
         (host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) {
            return is_digit(c) || c == '.';
          }));
}

std::optional<Origin> parse_origin(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin origin{lower_text(text.substr(0, sep)), {}, 0};
  // The scheme cannot be empty here, because sep is neither npos nor 0; it must start with a
  // letter.
  const bool scheme_ok = std::isalpha(static_cast<unsigned char>(origin.scheme[0])) &&
                         std::all_of(origin.scheme.begin(), origin.scheme.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return std::nullopt;
  auto authority = text.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  auto parts = split_host(authority);
  if (!parts) return std::nullopt;
  origin.host = std::move(parts->first);
  const auto port_text = parts->second;
  if (port_text.empty()) {
    origin.port = origin.scheme == "http" ? 80 : origin.scheme == "https" ? 443 : 0;
  } else {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(port);
  }
  return origin;
}

std::string origin_text(const Origin& origin) {
  std::string out = origin.scheme + "://";
  // Only a bracketed IPv6 host can hold a colon after split_host, so such a host is bracketed
  // again.
  out += origin.host.find(':') == std::string::npos ? origin.host : "[" + origin.host + "]";
  const bool default_port = (origin.scheme == "http" && origin.port == 80) ||
                            (origin.scheme == "https" && origin.port == 443) || origin.port == 0;
  if (!default_port) out += ":" + std::to_string(origin.port);
  return out;
}

}  // namespace vantro::net
