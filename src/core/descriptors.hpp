#pragma once
// Identities of instances and audio-graph nodes: equality, hashing (they are
// map keys) and the text forms used in console lines and status messages.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/quoted.hpp"
#include "remote.pb.h"

namespace proto::grpc {

bool operator==(const InstanceId& a, const InstanceId& b);
bool operator==(const SessionToken& a, const SessionToken& b);
bool operator==(const AudioInputDescriptor& a, const AudioInputDescriptor& b);
bool operator==(const AudioOutputDescriptor& a, const AudioOutputDescriptor& b);
bool operator==(const AudioAnalyzerDescriptor& a, const AudioAnalyzerDescriptor& b);

}  // namespace proto::grpc

namespace vantro {

// "[INPUT,backend,host,device]"
std::string to_text(const proto::grpc::AudioInputDescriptor& d);
// "(input-text -> [OUTPUT,backend,host,device])"
std::string to_text(const proto::grpc::AudioOutputDescriptor& d);
// "(input-text -> [ANALYZER,name])"
std::string to_text(const proto::grpc::AudioAnalyzerDescriptor& d);
// The id or token in double quotes, not escaped.
std::string to_text(const proto::grpc::InstanceId& id);
std::string to_text(const proto::grpc::SessionToken& token);

// The optional input of an output or analyzer descriptor: None, or
// Some(AudioInputDescriptor { backend: "..", device: "..", host: ".." }).
std::string optional_input_text(bool present, const proto::grpc::AudioInputDescriptor& d);

proto::grpc::InstanceId make_instance_id(std::string id);
proto::grpc::SessionToken make_session_token(std::string token);

struct DescriptorHash {
  std::size_t operator()(const proto::grpc::InstanceId& v) const;
  std::size_t operator()(const proto::grpc::SessionToken& v) const;
  std::size_t operator()(const proto::grpc::AudioInputDescriptor& v) const;
  std::size_t operator()(const proto::grpc::AudioOutputDescriptor& v) const;
  std::size_t operator()(const proto::grpc::AudioAnalyzerDescriptor& v) const;
};

}  // namespace vantro

namespace std {
template <>
struct hash<proto::grpc::InstanceId> : vantro::DescriptorHash {};
template <>
struct hash<proto::grpc::SessionToken> : vantro::DescriptorHash {};
template <>
struct hash<proto::grpc::AudioInputDescriptor> : vantro::DescriptorHash {};
template <>
struct hash<proto::grpc::AudioOutputDescriptor> : vantro::DescriptorHash {};
template <>
struct hash<proto::grpc::AudioAnalyzerDescriptor> : vantro::DescriptorHash {};
}  // namespace std
