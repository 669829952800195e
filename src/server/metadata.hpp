#pragma once
// Identity of the caller, read from the request metadata "session-token" and
// "instance-id".
#include <string>
#include <string_view>
#include <utility>

#include "remote.pb.h"
#include "server/call.hpp"

namespace vantro {

inline constexpr std::string_view kSessionTokenKey = "session-token";
inline constexpr std::string_view kInstanceIdKey = "instance-id";

// The value of `key` as text: INVALID_ARGUMENT `missing "key" metadata` when
// absent, `failed to decode "key" metadata` when it holds a byte outside
// visible ASCII (tab counts as visible). The value is not trimmed.
Outcome<std::string> get_metadata(const Metadata& md, std::string_view key);

// Both values; the first failure (session token first) is returned as is.
Outcome<std::pair<proto::grpc::SessionToken, proto::grpc::InstanceId>> extract_session_instance(
    const Metadata& md);

}  // namespace vantro
