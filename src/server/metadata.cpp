/*
 * Reads the caller's session token and instance id from request metadata. Each value must be
 * present, non-empty and printable ASCII, or an INVALID_ARGUMENT status is returned.
 */
#include "server/metadata.hpp"

#include <algorithm>

#include "core/descriptors.hpp"
#include "server/messages.hpp"

namespace vantro {

Outcome<std::string> get_metadata(const Metadata& md, std::string_view key) {
  auto it = md.find(std::string(key));
  if (it == md.end()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_metadata(key));
  }
  // Any byte from 0x20 to 0x7E passes. A tab (0x09) or any byte above 0x7E fails.
  const auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
  if (it->second.empty() || !std::all_of(it->second.begin(), it->second.end(), printable)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, messages::undecodable_metadata(key));
  }
  return it->second;
}

Outcome<std::optional<std::string>> get_optional_metadata(const Metadata& md, std::string_view key) {
  // An absent key returns an empty optional. A key that is present but empty still fails through
  // get_metadata.
  if (md.find(std::string(key)) == md.end()) return std::optional<std::string>();
  auto value = get_metadata(md, key);
  if (!value.ok()) return value.error();
  return std::optional<std::string>(std::move(value.value()));
}

Outcome<std::pair<proto::grpc::SessionToken, proto::grpc::InstanceId>> extract_session_instance(
    const Metadata& md) {
  auto token = get_metadata(md, kSessionTokenKey);
  if (!token.ok()) return token.error();
  auto id = get_metadata(md, kInstanceIdKey);
  if (!id.ok()) return id.error();
  return std::make_pair(make_session_token(std::move(token.value())), make_instance_id(std::move(id.value())));
}

}  // namespace vantro
