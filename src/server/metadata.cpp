#include "server/metadata.hpp"

#include "core/descriptors.hpp"

namespace vantro {

Outcome<std::string> get_metadata(const Metadata& md, std::string_view key) {
  auto it = md.find(std::string(key));
  if (it == md.end()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing \"" + std::string(key) + "\" metadata");
  }
  for (unsigned char c : it->second) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "failed to decode \"" + std::string(key) + "\" metadata");
    }
  }
  return it->second;
}

Outcome<std::pair<proto::grpc::SessionToken, proto::grpc::InstanceId>> extract_session_instance(
    const Metadata& md) {
  auto token = get_metadata(md, kSessionTokenKey);
  if (!token.ok()) return token.status;
  auto id = get_metadata(md, kInstanceIdKey);
  if (!id.ok()) return id.status;
  return std::make_pair(make_session_token(std::move(*token.value)), make_instance_id(std::move(*id.value)));
}

}  // namespace vantro
