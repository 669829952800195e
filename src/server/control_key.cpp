#include "server/control_key.hpp"

#include <cctype>
#include <optional>

#include "server/messages.hpp"

namespace vantro {
namespace {

constexpr std::string_view kScheme = "bearer";

// The credentials after "Bearer " (spaces after the scheme skipped), or
// nothing when the value has another scheme.
std::optional<std::string_view> bearer_credentials(std::string_view value) {
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  // Every byte of `a` is visited whatever `b` holds; `volatile` keeps the
  // compiler from leaving the loop at the first difference.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | (static_cast<unsigned char>(a[i]) ^ other);
  }
  return diff == 0;
}

grpc::Status check_control_key(std::string_view key, const Metadata& md) {
  auto [first, last] = md.equal_range(std::string(kAuthorizationKey));
  if (first == last) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(messages::missing_control_key));
  }
  bool match = false;
  for (auto it = first; it != last; ++it) {
    auto credentials = bearer_credentials(it->second);
    // Every value is compared, so the answer takes as long whichever matched.
    if (credentials && same_secret(key, *credentials)) match = true;
  }
  if (!match) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(messages::wrong_control_key));
  return grpc::Status::OK;
}

}  // namespace vantro
