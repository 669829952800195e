/*
 * Turns an HTTP/1.1 request head into either a complete answer or a CallPlan, and builds the bytes
 * of a call's gRPC-Web answer. map_request runs its checks in a fixed order: method and origin,
 * then content type, then declared body length, then path, encoding, timeout and metadata. The
 * first check that applies decides the answer, and every answer gets its cross-origin headers from
 * apply_cors, which asks CorsPolicy::allows. decode_request_body splits a whole body into
 * messages, and ResponseAssembler collects the head, one chunk per message and the trailer frame
 * into a buffer that the caller empties with take.
 */
#include "net/grpc_web_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "net/messages.hpp"

namespace vantro::net {

// "*" is checked before the Origin header is parsed, so an open policy accepts even an unparseable
// origin. An explicitly listed origin is allowed on any port. The page_port rules apply only after
// that: with page_port 8080, an unlisted origin on port 8081 is refused here, whatever its host.
bool CorsPolicy::allows(std::string_view origin_header, std::string_view host_header) const {
  if (std::find(allowed_origins.begin(), allowed_origins.end(), "*") != allowed_origins.end()) return true;
  const auto origin = parse_origin(origin_header);
  if (!origin) return false;
  const auto text = origin_text(*origin);
  if (std::find(allowed_origins.begin(), allowed_origins.end(), text) != allowed_origins.end()) return true;
  // The origin must be on exactly this port. After that its host must be loopback, one of
  // own_hosts, or the host part of the request's own Host header.
  if (page_port == 0 || origin->port != page_port) return false;
  if (origin->scheme != "http" && origin->scheme != "https") return false;
  if (is_loopback_host(origin->host)) return true;
  if (std::find(own_hosts.begin(), own_hosts.end(), origin->host) != own_hosts.end()) return true;
  const auto host = split_host(host_header);
  return host && host->first == origin->host;
}

namespace grpc_web {
namespace {

// Casts to unsigned char before tolower, because passing a negative char (bytes above 0x7F) to
// tolower is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the optional white space HTTP allows around field values; other
// characters are kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Joins the items with ", ", as one header value. An empty vector gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Request headers that describe the HTTP/1.1 exchange, the browser or the
// gRPC-Web framing itself rather than the call; they are not call metadata.
bool is_transport_header(std::string_view key) {
  static constexpr std::array<std::string_view, 20> kExact = {
      "host",           "connection",      "keep-alive",      "transfer-encoding",
      "te",             "upgrade",         "content-length",  "content-type",
      "accept",         "accept-encoding", "accept-language", "user-agent",
      "origin",         "referer",         "expect",          "x-grpc-web",
      "x-user-agent",   "cache-control",   "pragma",          "priority"};
  if (std::find(kExact.begin(), kExact.end(), key) != kExact.end()) return true;
  for (std::string_view prefix : {"grpc-", "sec-", "access-control-", "proxy-"}) {
    if (key.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// prepare_payload sets Content-Length from the body, so the connection can carry on after this
// answer.
Response text_response(const http::request_header<>& request, const CorsPolicy& cors,
                       http::status status, std::string body) {
  Response res{status, request.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  apply_cors(request, cors, res.base());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The Vary header is set even on refusal, because the answer depends on all three request headers
// and a cache must not reuse it across them.
Response preflight_response(const http::request_header<>& request, const CorsPolicy& cors) {
  Response res{http::status::no_content, request.version()};
  const auto origin = request[http::field::origin];
  res.set(http::field::vary,
          "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  // A refused pre-flight becomes a 403 with no Access-Control-Allow-Origin, so the browser never
  // sends the call itself.
  if (!cors.allows(origin, request[http::field::host])) {
    res.result(http::status::forbidden);
  } else {
    // The allowed method and headers echo whatever the browser asked for, rather than a fixed
    // list. The headers field is left out when none were asked for.
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::access_control_allow_methods,
            request[http::field::access_control_request_method]);
    const auto asked_headers = request[http::field::access_control_request_headers];
    if (!asked_headers.empty()) {
      res.set(http::field::access_control_allow_headers, asked_headers);
    }
    res.set(http::field::access_control_max_age, std::to_string(cors.max_age.count()));
  }
  res.prepare_payload();
  return res;
}

struct ContentType {
  enum Kind { binary, text, json, other } kind;
};

// Parameters after ';' are dropped, then the type is trimmed and lowered. For example,
// "Application/GRPC-Web+Proto; charset=x" is classed as binary. With no ';', find returns npos and
// the whole value is used.
ContentType classify_content_type(std::string_view value) {
  std::string type = lower(trim(value.substr(0, value.find(';'))));
  if (type == "application/grpc-web" || type == "application/grpc-web+proto") {
    return {ContentType::binary};
  }
  if (type == "application/grpc-web-text" || type == "application/grpc-web-text+proto") {
    return {ContentType::text};
  }
  if (type == "application/grpc-web+json" || type == "application/grpc-web-text+json") {
    return {ContentType::json};
  }
  return {ContentType::other};
}

// Needs at least two characters, starting with '/'. Every byte must be printable, non-space ASCII.
// A bare "/" fails, and so does a target with a query ('?') or fragment ('#'); read_call_headers
// answers both with UNIMPLEMENTED.
bool valid_method_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           c != '?' && c != '#';
  });
}

}  // namespace

// Upper-case letters fail here. collect_metadata lowers header names first, so this check only
// drops names with other characters, and it drops them silently.
bool valid_metadata_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// An empty value passes, because all_of over no characters is true.
bool valid_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

// "Vary: Origin" is set on every answer, even one without an Origin header, because whether the
// allow headers appear depends on that header. Without an Origin header, or with a refused one, no
// other cross-origin header is added.
void apply_cors(const http::request_header<>& request, const CorsPolicy& cors,
                http::fields& response) {
  response.set(http::field::vary, "Origin");
  const auto origin = request[http::field::origin];
  if (origin.empty() || !cors.allows(origin, request[http::field::host])) return;
  response.set(http::field::access_control_allow_origin, origin);
  if (!cors.expose_headers.empty()) {
    response.set(http::field::access_control_expose_headers, join(cors.expose_headers));
  }
}

// A "trailers-only" answer: HTTP 200 with grpc-status and grpc-message in the head and an empty
// body. prepare_payload then gives it Content-Length 0. The message is percent-encoded so any text
// fits in a header value.
Response status_only_response(const http::request_header<>& request, const CorsPolicy& cors,
                              const std::string& content_type, const CallError& error) {
  Response res{http::status::ok, request.version()};
  res.set(http::field::content_type, content_type);
  res.set("grpc-status", std::to_string(static_cast<int>(error.code)));
  res.set("grpc-message", percent_encode_message(error.message));
  apply_cors(request, cors, res.base());
  res.prepare_payload();
  return res;
}

namespace {

// The answer to an OPTIONS request: a pre-flight when it asks for a method
// from an origin, else the methods this port takes.
Response options_response(const http::request_header<>& request, const CorsPolicy& cors) {
  // Only a request carrying both Origin and Access-Control-Request-Method is a pre-flight. A bare
  // OPTIONS gets 204 with an Allow header.
  if (request.count(http::field::origin) &&
      request.count(http::field::access_control_request_method)) {
    return preflight_response(request, cors);
  }
  Response res{http::status::no_content, request.version()};
  res.set(http::field::allow, "POST, OPTIONS");
  apply_cors(request, cors, res.base());
  res.prepare_payload();
  return res;
}

// The answer to a request that cannot be a call whatever its headers say:
// OPTIONS, a refused origin, a method other than POST. Nothing for a POST
// from an allowed (or no) origin.
std::optional<Response> answer_without_call(const http::request_header<>& request,
                                            const CorsPolicy& cors) {
  // OPTIONS is handled first, so a pre-flight from a refused origin gets the pre-flight's 403, not
  // the text one. A request without an Origin header skips the origin check entirely. The origin
  // check comes before the method check, so a GET from a refused origin gets 403 rather than 405.
  if (request.method() == http::verb::options) return options_response(request, cors);
  if (request.count(http::field::origin) &&
      !cors.allows(request[http::field::origin], request[http::field::host])) {
    return text_response(request, cors, http::status::forbidden,
                         messages::origin_refused(request[http::field::origin]));
  }
  if (request.method() != http::verb::post) {
    auto res = text_response(request, cors, http::status::method_not_allowed,
                             std::string(messages::post_only));
    res.set(http::field::allow, "POST, OPTIONS");
    return res;
  }
  return std::nullopt;
}

// The answer to a content type this port does not take as a call; nothing
// for the protobuf encodings.
std::optional<Response> answer_content_type(const http::request_header<>& request,
                                            const CorsPolicy& cors, ContentType::Kind kind) {
  // JSON encodings get 415 plus a grpc-status INVALID_ARGUMENT in the headers, so a gRPC-Web
  // client also sees a status. Any other type gets only the plain 415.
  if (kind == ContentType::json) {
    auto res = text_response(
        request, cors, http::status::unsupported_media_type,
        std::string(messages::json_refused));
    res.set("grpc-status", std::to_string(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)));
    res.set("grpc-message",
            percent_encode_message(std::string(messages::json_refused_status)));
    return res;
  }
  if (kind == ContentType::other) {
    return text_response(request, cors, http::status::unsupported_media_type,
                         std::string(messages::not_grpc_web));
  }
  return std::nullopt;
}

// A Content-Length that is not a number or above kMaxRequestBody.
std::optional<CallError> body_length_error(const http::request_header<>& request) {
  // Without Content-Length there is nothing declared to check here. A value that is not a number,
  // or that overflows uint64, fails from_chars and is refused like one that is too large. A length
  // exactly equal to kMaxRequestBody is accepted.
  if (!request.count(http::field::content_length)) return std::nullopt;
  const auto length = request[http::field::content_length];
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec == std::errc{} && n <= kMaxRequestBody) return std::nullopt;
  return CallError{grpc::StatusCode::RESOURCE_EXHAUSTED,
                   messages::declared_body_too_large(length, kMaxRequestBody)};
}

CallError metadata_error(const std::string& key) {
  return {grpc::StatusCode::INVALID_ARGUMENT, messages::undecodable_metadata(key)};
}

// Binary values travel base64-encoded, several separated by commas; each
// becomes an entry of its own.
std::optional<CallError> append_binary_values(const std::string& key, std::string_view value,
                                              Metadata& metadata) {
  // Each comma-separated piece is trimmed and decoded separately. For example, "QUE=, QkM=" gives
  // two entries under the same key. If any piece fails to decode, the whole call is refused with
  // INVALID_ARGUMENT.
  while (true) {
    const auto comma = value.find(',');
    auto decoded = base64_decode(trim(value.substr(0, comma)));
    if (!decoded) return metadata_error(key);
    metadata.emplace_back(key, std::move(*decoded));
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

// The request headers that are call metadata, in their order.
std::optional<CallError> collect_metadata(const http::request_header<>& request,
                                          Metadata& metadata) {
  // Iterates the fields in wire order, so repeated headers become repeated entries in the same
  // order. The ends_with test needs more than four characters, so a key that is exactly "-bin" is
  // handled as a plain value.
  for (const auto& field : request) {
    std::string key = lower(field.name_string());
    if (is_transport_header(key) || !valid_metadata_key(key)) continue;
    const std::string_view value = field.value();
    if (key.size() > 4 && key.ends_with("-bin")) {
      if (auto error = append_binary_values(key, value, metadata)) return error;
      continue;
    }
    // Only non-binary values are checked for printable ASCII; binary ones are checked by base64
    // decoding instead.
    if (!valid_metadata_value(value)) return metadata_error(key);
    metadata.emplace_back(std::move(key), std::string(value));
  }
  return std::nullopt;
}

// Fills in the call from the path and the gRPC headers, checked in this
// order; the first that the call cannot carry is the error.
std::optional<CallError> read_call_headers(const http::request_header<>& request, CallPlan& plan) {
  // plan.method is set before the later checks. A call refused for its encoding or timeout
  // therefore still has its method filled in.
  const auto target = request.target();
  if (!valid_method_path(target)) {
    return CallError{grpc::StatusCode::UNIMPLEMENTED, messages::no_method(target)};
  }
  plan.method = std::string(target);
  const auto encoding = lower(trim(request["grpc-encoding"]));
  // A missing grpc-encoding header or "identity" is accepted; any other compression is
  // UNIMPLEMENTED.
  if (!encoding.empty() && encoding != "identity") {
    return CallError{grpc::StatusCode::UNIMPLEMENTED,
                     messages::unsupported_compression(encoding)};
  }
  if (request.count("grpc-timeout")) {
    // The value is trimmed before parsing, but the error message quotes the raw header value.
    plan.timeout = parse_grpc_timeout(trim(request["grpc-timeout"]));
    if (!plan.timeout) {
      return CallError{grpc::StatusCode::INVALID_ARGUMENT,
                       messages::invalid_timeout(request["grpc-timeout"])};
    }
  }
  return collect_metadata(request, plan.metadata);
}

}  // namespace

std::variant<Response, CallPlan> map_request(const http::request_header<>& request,
                                             const CorsPolicy& cors) {
  if (auto answer = answer_without_call(request, cors)) return std::move(*answer);
  const auto content_type = classify_content_type(request[http::field::content_type]);
  if (auto answer = answer_content_type(request, cors, content_type.kind)) return std::move(*answer);

  CallPlan plan;
  plan.text = content_type.kind == ContentType::text;
  plan.response_content_type =
      plan.text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
  // This check comes before read_call_headers, so an oversized body is answered 413 even when the
  // path or metadata are also bad. keep_alive(false) closes the connection, because the unread
  // body would otherwise be parsed as the next request.
  if (auto error = body_length_error(request)) {
    // Refused without reading the body, so the connection cannot carry on.
    auto res = status_only_response(request, cors, plan.response_content_type, *error);
    res.result(http::status::payload_too_large);
    res.keep_alive(false);
    return res;
  }
  if (auto error = read_call_headers(request, plan)) {
    return status_only_response(request, cors, plan.response_content_type, *error);
  }
  return plan;
}

std::variant<std::vector<std::string>, CallError> decode_request_body(std::string_view body,
                                                                      bool text) {
  std::string decoded;
  // Text mode decodes the whole body with the streaming decoder. feed takes the data and finish
  // checks the final group; either failing is INVALID_ARGUMENT. `body` then views `decoded`, which
  // lives until the function returns.
  if (text) {
    Base64Decoder base64;
    if (!base64.feed(body, decoded) || !base64.finish(decoded)) {
      return CallError{grpc::StatusCode::INVALID_ARGUMENT,
                       std::string(messages::body_not_base64)};
    }
    body = decoded;
  }
  // The frame decoder is bounded by the same limit as the declared body length. Any non-ok status
  // is reported with the reserved-flags message.
  FrameDecoder decoder(kMaxRequestBody);
  std::vector<Frame> frames;
  if (decoder.feed(body, frames) != FrameDecoder::Status::ok) {
    return CallError{grpc::StatusCode::INTERNAL,
                     std::string(messages::reserved_flags)};
  }
  // Bytes left over after the last complete frame mean the body ended inside a frame.
  if (!decoder.at_boundary()) {
    return CallError{grpc::StatusCode::INTERNAL, std::string(messages::body_ends_in_frame)};
  }
  std::vector<std::string> messages;
  messages.reserve(frames.size());
  // A trailer frame or a compressed frame in a request fails the whole call; no partial message
  // list is returned.
  for (auto& frame : frames) {
    if (frame.flags & kTrailerFlag) {
      return CallError{grpc::StatusCode::INTERNAL, std::string(messages::request_trailer)};
    }
    if (frame.flags & kCompressedFlag) {
      return CallError{grpc::StatusCode::INTERNAL,
                       std::string(messages::unnegotiated_compression)};
    }
    messages.push_back(std::move(frame.payload));
  }
  return messages;
}

// Each frame is base64-encoded on its own in text mode. A text response is therefore a
// concatenation of separately padded base64 pieces, one per frame.
std::string encode_message(std::string_view message, bool text) {
  std::string frame = encode_frame(0, message);
  return text ? base64_encode(frame) : frame;
}

std::string encode_trailers(const Metadata& trailers, bool text) {
  std::string frame = encode_frame(kTrailerFlag, encode_trailer_block(trailers));
  return text ? base64_encode(frame) : frame;
}

namespace {

// Response metadata as HTTP header or trailer lines: binary values are
// base64-encoded, as gRPC-Web clients expect.
std::string header_value(const std::string& key, const std::string& value) {
  return key.ends_with("-bin") ? base64_encode(value) : value;
}

// Builds one HTTP chunk: the size in hex, CRLF, the data, CRLF. For example, 26 bytes of data give
// "1a\r\n", the data, then "\r\n". The 20-byte buffer holds up to 16 hex digits plus CRLF and the
// terminating NUL.
std::string chunk(std::string_view data) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + data.size() + 2);
  out.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
  return out;
}

}  // namespace

// Beast encodes HTTP/1.1 as 11, so chunking is used for HTTP/1.1 and above and never for HTTP/1.0.
// Only references to the request and policy are kept; both must outlive the assembler.
ResponseAssembler::ResponseAssembler(const http::request_header<>& request, const CorsPolicy& cors,
                                     bool text)
    : request_(request), cors_(cors), text_(text), chunked_(request.version() >= 11) {}

// Only the first call to head uses its metadata. Initial metadata that arrives after a message or
// the end has already written the head is dropped.
void ResponseAssembler::headers(const Metadata& metadata) { head(metadata); }

void ResponseAssembler::message(std::string_view data) {
  // head({}) makes sure the head is on the wire before the first body bytes when the server sent
  // no initial metadata.
  head({});
  body(encode_message(data, text_));
}

void ResponseAssembler::finish(const grpc::Status& status, const Metadata& trailing) {
  head({});
  // Trailers are always in this order: grpc-status, then grpc-message if the message is non-empty,
  // then base64 grpc-status-details-bin if there are details, then the server's trailing metadata.
  // For example, an OK status with no message or trailers gives just grpc-status "0".
  Metadata trailers{{"grpc-status", std::to_string(static_cast<int>(status.error_code()))}};
  if (!status.error_message().empty()) {
    trailers.emplace_back("grpc-message", percent_encode_message(status.error_message()));
  }
  if (!status.error_details().empty()) {
    trailers.emplace_back("grpc-status-details-bin", base64_encode(status.error_details()));
  }
  for (const auto& [key, value] : trailing) trailers.emplace_back(key, header_value(key, value));
  body(encode_trailers(trailers, text_));
  // The zero-size chunk ends a chunked body. Without chunking, the end of the body is marked by
  // closing the connection, as set by "Connection: close" in head.
  if (chunked_) out_ += "0\r\n\r\n";
  finished_ = true;
}

// Server metadata is added with insert, so repeated keys are kept. apply_cors runs after it and
// uses set, so its Vary and allow-origin values replace any server metadata with the same name.
void ResponseAssembler::head(const Metadata& metadata) {
  if (head_done_) return;
  head_done_ = true;
  http::response_header<> head;
  head.version(request_.version());
  head.result(http::status::ok);
  head.set(http::field::content_type,
           text_ ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  for (const auto& [key, value] : metadata) head.insert(key, header_value(key, value));
  apply_cors(request_, cors_, head);
  if (chunked_) {
    head.set(http::field::transfer_encoding, "chunked");
  } else {
    // Without chunking an HTTP/1.0 body has no length known in advance, so closing the connection
    // is the only way to mark its end.
    head.set(http::field::connection, "close");
  }
  // The head as it goes on the wire: status line, fields, blank line.
  out_ += "HTTP/" + std::to_string(request_.version() / 10) + "." + std::to_string(request_.version() % 10) +
          " 200 OK\r\n";
  for (const auto& field : head) {
    out_.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out_ += "\r\n";
}

// Chunked mode wraps each piece in its own chunk. In HTTP/1.0 mode the bytes are appended
// unframed.
void ResponseAssembler::body(std::string_view data) {
  if (chunked_) {
    out_ += chunk(data);
  } else {
    out_ += data;
  }
}

}  // namespace grpc_web
}  // namespace vantro::net
