#pragma once
// Texts of the HTTP answers and gRPC status messages the front door, the
// gRPC-Web bridge and the file service give, as clients, users and tests see
// them: browsers show them, clients match the status messages, and the tests
// compare them. They must not change; add new texts here rather than changing
// old ones. Plain-text bodies end in a newline; status messages do not. Pure;
// callable from any thread.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantro::net::messages {

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// ---- requests refused before any call (plain-text bodies) ----
// `refusal` is a head check's reason or the parser's error.
inline std::string malformed_request(std::string_view refusal) { return cat({"malformed HTTP request: ", refusal, "\n"}); }
inline std::string origin_refused(std::string_view origin) { return cat({"calls from origin ", origin, " are not allowed\n"}); }
inline constexpr std::string_view post_only =
    "this port serves gRPC-Web: POST calls and OPTIONS pre-flight requests only\n";
inline constexpr std::string_view json_refused =
    "JSON-encoded gRPC-Web is not supported; send application/grpc-web+proto or application/grpc-web-text+proto\n";
inline constexpr std::string_view json_refused_status =
    "JSON-encoded gRPC-Web is not supported; use the protobuf encoding (application/grpc-web+proto)";
inline constexpr std::string_view not_grpc_web =
    "this port serves gRPC-Web: the content type must be application/grpc-web or application/grpc-web-text\n";
inline constexpr std::string_view get_and_head_only = "GET and HEAD only\n";
inline constexpr std::string_view not_found = "not found\n";

// ---- head checks (reasons, joined into malformed_request) ----
inline constexpr std::string_view folded_header = "a header line is folded onto the next";
inline constexpr std::string_view several_hosts = "more than one Host header";
inline constexpr std::string_view no_host = "no Host header";
inline constexpr std::string_view several_codings = "more than one Transfer-Encoding header";
inline constexpr std::string_view coding_in_http10 = "Transfer-Encoding in an HTTP/1.0 request";
inline constexpr std::string_view coding_and_length = "both Transfer-Encoding and Content-Length";
inline constexpr std::string_view unsupported_coding = "unsupported transfer coding";

// ---- gRPC-Web calls (status messages) ----
inline constexpr std::string_view shutting_down = "server shutting down";
// `length` as the client sent it.
inline std::string declared_body_too_large(std::string_view length, std::size_t limit) {
  return cat({"request body of ", length, " bytes exceeds the limit of ", std::to_string(limit), " bytes"});
}
inline std::string body_too_large(std::size_t limit) {
  return "request body exceeds the limit of " + std::to_string(limit) + " bytes";
}
inline std::string undecodable_metadata(std::string_view key) { return cat({"failed to decode \"", key, "\" metadata"}); }
inline std::string no_method(std::string_view path) { return cat({"no method at path ", path}); }
inline std::string unsupported_compression(std::string_view encoding) {
  return cat({"request compression \"", encoding, "\" is not supported"});
}
inline std::string invalid_timeout(std::string_view value) { return cat({"invalid grpc-timeout \"", value, "\""}); }
inline constexpr std::string_view body_not_base64 = "malformed gRPC-Web request: the text body is not valid base64";
inline constexpr std::string_view reserved_flags = "malformed gRPC-Web request: a frame has reserved flag bits set";
inline constexpr std::string_view body_ends_in_frame = "malformed gRPC-Web request: the body ends inside a frame";
inline constexpr std::string_view request_trailer = "malformed gRPC-Web request: a request carries no trailer frame";
inline constexpr std::string_view unnegotiated_compression =
    "malformed gRPC-Web request: compressed message but no compression was negotiated";

}  // namespace vantro::net::messages
