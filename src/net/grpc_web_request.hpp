#pragma once
// The HTTP/1.1 side of a gRPC-Web request as pure functions: which requests
// become a gRPC call and with what metadata, which ones get an answer of
// their own (pre-flight, wrong method, unsupported content type...), the
// cross-origin headers of every answer, and the decoding of a request body
// into messages. No I/O; callable from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <grpcpp/support/status.h>
#include <grpcpp/support/status_code_enum.h>

#include "net/grpc_web_codec.hpp"
#include "net/origin.hpp"

namespace vantro::net {

// Cross-origin policy applied to every gRPC-Web answer. An allowed origin is
// echoed in Access-Control-Allow-Origin (the answer varies by Origin);
// credentials are never allowed: nothing here uses cookies. A request from
// any other origin gets no cross-origin headers: its pre-flight is answered
// 403 and the call itself is refused with 403.
struct CorsPolicy {
  // Origins allowed whatever the request, in canonical form (see
  // origin_text); "*" allows every origin.
  std::vector<std::string> allowed_origins;
  // The page's own origins: http or https on this port, with as host the
  // host of the request's Host header (any name or address the server is
  // reached by), a loopback address or name, or one of `own_hosts`. 0: none.
  std::uint16_t page_port = 0;
  std::vector<std::string> own_hosts;  // lower case, IPv6 without brackets
  // Response headers scripts may read.
  std::vector<std::string> expose_headers = {"grpc-status", "grpc-message"};
  // How long a browser may cache a pre-flight answer.
  std::chrono::seconds max_age{86400};

  // Every origin allowed.
  static CorsPolicy open() {
    CorsPolicy policy;
    policy.allowed_origins = {"*"};
    return policy;
  }
  // Whether `origin` (an Origin header) may call, for a request whose Host
  // header is `host`.
  bool allows(std::string_view origin, std::string_view host) const;
};

namespace grpc_web {

namespace http = boost::beast::http;

// Largest request body accepted; a larger one is refused without being read.
inline constexpr std::size_t kMaxRequestBody = 4u << 20;

// A gRPC status the gateway produces itself.
struct CallError {
  grpc::StatusCode code;
  std::string message;
  friend bool operator==(const CallError&, const CallError&) = default;
};

// What a request header turns into when it is a gRPC-Web call.
struct CallPlan {
  std::string method;                 // the request path, e.g. "/pkg.Service/Method"
  bool text = false;                  // application/grpc-web-text: base64 body
  std::string response_content_type;  // content type of the answer
  Metadata metadata;                  // forwarded as request metadata (`-bin` values decoded)
  std::optional<std::chrono::nanoseconds> timeout;  // from grpc-timeout
};

using Response = http::response<http::string_body>;

// Maps a request header either to a complete answer (pre-flight, method not
// allowed, unsupported content type, a header the call cannot carry...) or
// to a call. Cross-origin headers are already applied to an answer; a call's
// answer gets them through `apply_cors`. The request body is not looked at:
// a body larger than kMaxRequestBody is answered here, from Content-Length.
std::variant<Response, CallPlan> map_request(const http::request_header<>& request,
                                             const CorsPolicy& cors);

// Adds the cross-origin headers of an actual (non-pre-flight) answer.
void apply_cors(const http::request_header<>& request, const CorsPolicy& cors,
                http::fields& response);

// A gRPC-Web answer that carries only a status, in the headers ("trailers
// only"), for calls the gateway refuses itself.
Response status_only_response(const http::request_header<>& request, const CorsPolicy& cors,
                              const std::string& content_type, const CallError& error);

// Decodes a whole request body into its messages. Text mode is base64 first.
// A truncated frame, a reserved flag, a trailer frame or a compressed message
// (no compression is negotiated) is a CallError with code INTERNAL;
// invalid base64 text is INVALID_ARGUMENT.
std::variant<std::vector<std::string>, CallError> decode_request_body(std::string_view body,
                                                                      bool text);

// Response body pieces, already in the form the mode needs (base64 per frame
// in text mode).
std::string encode_message(std::string_view message, bool text);
std::string encode_trailers(const Metadata& trailers, bool text);

// The bytes of one call's gRPC-Web answer, assembled as the call's events
// arrive: the head once (from the server's initial metadata or, without it,
// with the first message or the end), each message as its own HTTP chunk,
// and the trailer frame with the last chunk. An HTTP/1.0 request gets no
// chunking and "Connection: close". Pure: the caller writes what `take`
// hands out. One call at a time; any thread.
class ResponseAssembler {
 public:
  ResponseAssembler(const http::request_header<>& request, const CorsPolicy& cors, bool text);

  // The server's initial metadata (`-bin` values raw).
  void headers(const Metadata& metadata);
  // One response message, serialised.
  void message(std::string_view data);
  // The call's end: status and trailing metadata (`-bin` values raw).
  void finish(const grpc::Status& status, const Metadata& trailing);

  // The bytes assembled since the last take.
  std::string take() { return std::exchange(out_, {}); }
  bool pending() const { return !out_.empty(); }
  bool finished() const { return finished_; }
  // Whether the connection can carry a further request once the answer is
  // out (a chunked answer; HTTP/1.0 closes).
  bool chunked() const { return chunked_; }

 private:
  void head(const Metadata& metadata);
  void body(std::string_view data);

  const http::request_header<>& request_;
  const CorsPolicy& cors_;
  const bool text_;
  const bool chunked_;
  bool head_done_ = false;
  bool finished_ = false;
  std::string out_;
};

// True for a metadata key that a gRPC call can carry as given: lower-case
// letters, digits, '-', '_' and '.'.
bool valid_metadata_key(std::string_view key);
// True for a value of a non-binary key that gRPC can carry: 0x20..0x7E and tab.
bool valid_metadata_value(std::string_view value);

}  // namespace grpc_web
}  // namespace vantro::net
