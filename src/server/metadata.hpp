#pragma once
// Identity of the caller, read from the request metadata "session-token" and
// "instance-id".
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote.pb.h"
#include "server/call.hpp"

namespace vantro {

inline constexpr std::string_view kSessionTokenKey = "session-token";
inline constexpr std::string_view kInstanceIdKey = "instance-id";

// The value of `key` as text: INVALID_ARGUMENT `missing "key" metadata` when
// absent, `failed to decode "key" metadata` when it is empty or holds a byte
// outside printable ASCII (0x20-0x7E: no tab or other control character,
// nothing beyond ASCII), exactly what the gRPC-Web gateway forwards, so both
// transports answer alike. The value is not trimmed.
Outcome<std::string> get_metadata(const Metadata& md, std::string_view key);

// Like get_metadata, but an absent key is no error (nothing is returned);
// a present one must still be valid.
Outcome<std::optional<std::string>> get_optional_metadata(const Metadata& md, std::string_view key);

// Both values; the first failure (session token first) is returned as is.
Outcome<std::pair<proto::grpc::SessionToken, proto::grpc::InstanceId>> extract_session_instance(
    const Metadata& md);

}  // namespace vantro
