#pragma once
// The control key: when the server has one, only callers that present it
// (metadata "authorization: Bearer KEY") may drive sessions through the
// controller service or list them. Viewers join by session token alone.
#include <string_view>

#include <grpcpp/support/status.h>

#include "server/call.hpp"

namespace vantro {

inline constexpr std::string_view kAuthorizationKey = "authorization";

// OK when one "authorization" value is "Bearer " (scheme in any case) followed
// by exactly `key`; UNAUTHENTICATED otherwise, saying whether the key was
// missing or wrong. The key is compared in time that depends on its length
// only, never on how much of it a guess got right. Pure; any thread.
grpc::Status check_control_key(std::string_view key, const Metadata& md);

// True when `a` and `b` are equal, in time that depends on the length of `a`
// only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vantro
