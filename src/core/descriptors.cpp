/*
 * Gives equality, hashing and text forms for the protobuf instance and audio descriptor messages.
 * Equality and hashing read the same fields, and an optional input counts only when it is present,
 * so values that compare equal hash equal as map keys. Each hash starts from a seed that differs
 * by descriptor kind and folds in each field's string hash with hash_mix. The text forms join raw
 * fields, but escape_quoted quotes the fields of the optional input text, decoding UTF-8 so that
 * only non-printable code points become escapes.
 */
#include "core/descriptors.hpp"

#include <cstdint>
#include <functional>

namespace proto::grpc {

bool operator==(const InstanceId& a, const InstanceId& b) { return a.id() == b.id(); }
bool operator==(const SessionToken& a, const SessionToken& b) { return a.token() == b.token(); }
bool operator==(const AudioInputDescriptor& a, const AudioInputDescriptor& b) {
  return a.backend() == b.backend() && a.device() == b.device() && a.host() == b.host();
}
bool operator==(const AudioOutputDescriptor& a, const AudioOutputDescriptor& b) {
  // has_input must match first, and the fields of an absent input are never compared.
  return a.backend() == b.backend() && a.device() == b.device() && a.host() == b.host() &&
         a.has_input() == b.has_input() && (!a.has_input() || a.input() == b.input());
}
bool operator==(const AudioAnalyzerDescriptor& a, const AudioAnalyzerDescriptor& b) {
  return a.name() == b.name() && a.has_input() == b.has_input() &&
         (!a.has_input() || a.input() == b.input());
}

}  // namespace proto::grpc

namespace vantro {
namespace {

void hash_mix(std::size_t& seed, std::size_t v) {
  // The mix depends on order: feeding backend then device gives a different seed than the reverse,
  // so swapped field values hash differently.
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
void hash_str(std::size_t& seed, const std::string& s) { hash_mix(seed, std::hash<std::string>{}(s)); }

// Decodes one UTF-8 code point at s[i]; advances i. Invalid bytes decode as
// themselves so that escaping never loses input.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The length comes from the high bits of the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
  // is 3 and 11110xxx is 4. A continuation byte, or any byte from 0xF8 up, gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh on the
    // next call.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;  // control characters
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
      (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return false;  // format characters, separators, surrogates
  return true;
}

const char* hex_digits = "0123456789abcdef";

}  // namespace

std::string escape_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      // The original bytes from start to i are copied as they are, not re-encoded.
      out.append(s.substr(start, i - start));
    } else {
      std::string hex;
      do {
        hex.insert(hex.begin(), hex_digits[cp & 0xF]);
        cp >>= 4;
      } while (cp != 0);
      out += "\\u{" + hex + "}";
    }
  }
  out.push_back('"');
  return out;
}

std::string to_text(const proto::grpc::AudioInputDescriptor& d) {
  // The fields are joined raw, in backend, host, device order. optional_input_text escapes its
  // fields and puts device before host.
  return "[INPUT," + d.backend() + "," + d.host() + "," + d.device() + "]";
}

std::string optional_input_text(bool present, const proto::grpc::AudioInputDescriptor& d) {
  if (!present) return "None";
  return "Some(AudioInputDescriptor { backend: " + escape_quoted(d.backend()) +
         ", device: " + escape_quoted(d.device()) + ", host: " + escape_quoted(d.host()) + " })";
}

std::string to_text(const proto::grpc::AudioOutputDescriptor& d) {
  return "(" + optional_input_text(d.has_input(), d.input()) + " -> [OUTPUT," + d.backend() + "," +
         d.host() + "," + d.device() + "])";
}

std::string to_text(const proto::grpc::AudioAnalyzerDescriptor& d) {
  return "(" + optional_input_text(d.has_input(), d.input()) + " -> [ANALYZER," + d.name() + "])";
}

std::string to_text(const proto::grpc::InstanceId& id) { return "\"" + id.id() + "\""; }
std::string to_text(const proto::grpc::SessionToken& token) { return "\"" + token.token() + "\""; }

proto::grpc::InstanceId make_instance_id(std::string id) {
  proto::grpc::InstanceId v;
  v.set_id(std::move(id));
  return v;
}
proto::grpc::SessionToken make_session_token(std::string token) {
  proto::grpc::SessionToken v;
  v.set_token(std::move(token));
  return v;
}

std::size_t DescriptorHash::operator()(const proto::grpc::InstanceId& v) const {
  return std::hash<std::string>{}(v.id());
}
std::size_t DescriptorHash::operator()(const proto::grpc::SessionToken& v) const {
  return std::hash<std::string>{}(v.token());
}
std::size_t DescriptorHash::operator()(const proto::grpc::AudioInputDescriptor& v) const {
  std::size_t seed = 0;
  hash_str(seed, v.backend());
  hash_str(seed, v.device());
  hash_str(seed, v.host());
  return seed;
}
std::size_t DescriptorHash::operator()(const proto::grpc::AudioOutputDescriptor& v) const {
  std::size_t seed = 1;
  hash_str(seed, v.backend());
  hash_str(seed, v.device());
  hash_str(seed, v.host());
  // An absent input mixes in a fixed value instead of its fields, which matches operator==, since
  // it ignores those fields too.
  hash_mix(seed, v.has_input() ? (*this)(v.input()) : 0x5eed);
  return seed;
}
std::size_t DescriptorHash::operator()(const proto::grpc::AudioAnalyzerDescriptor& v) const {
  std::size_t seed = 2;
  hash_str(seed, v.name());
  hash_mix(seed, v.has_input() ? (*this)(v.input()) : 0x5eed);
  return seed;
}

}  // namespace vantro
