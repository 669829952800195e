#pragma once
// Origins (scheme, host, port) as browsers send them in the Origin header.
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantro::net {

// An origin as browsers send it: scheme, host (lower case, an IPv6 address
// without brackets) and port (the scheme's default when absent: 80 for http,
// 443 for https, 0 for others).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
// Parses "scheme://host[:port]" (case-insensitive; one trailing '/' is
// tolerated, nothing else may follow). nullopt for anything else, including
// "null" and origins with user, path, query or fragment. Pure.
std::optional<Origin> parse_origin(std::string_view text);
// The canonical text of an origin: lower case, default port left out.
std::string origin_text(const Origin& origin);

// Splits a Host header ("host[:port]", "[v6][:port]") into a lower-case
// host without brackets and the port text (empty when absent); nullopt when
// malformed.
std::optional<std::pair<std::string, std::string_view>> split_host(std::string_view authority);

// localhost, 127.0.0.0/8 or ::1 (lower case, without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace vantro::net
