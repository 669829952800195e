// The mapping of a request head to an answer or a call, without sockets.
// A request that is wrong in several ways gets the answer of the first check
// it fails: the origin before the method, the body size before the path, the
// path before the encoding, the encoding before the time-out, the time-out
// before the metadata.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "net/grpc_web_request.hpp"

namespace vantro::net::grpc_web {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Fields = std::initializer_list<std::pair<const char*, std::string>>;

// Builds a bare HTTP/1.1 request head. insert appends, so a repeated name would give repeated
// fields.
http::request_header<> request_of(http::verb method, const char* target, Fields fields) {
  http::request_header<> request;
  request.method(method);
  request.target(target);
  request.version(11);
  for (const auto& [name, value] : fields) request.insert(name, value);
  return request;
}

// Only allowed_origins is set, so here the listed origin is the only one accepted.
CorsPolicy policy() {
  CorsPolicy cors;
  cors.allowed_origins = {"http://app.test"};
  return cors;
}

const std::pair<const char*, std::string> kBinary{"Content-Type", "application/grpc-web+proto"};
const std::pair<const char*, std::string> kText{"Content-Type", "application/grpc-web-text"};
const std::pair<const char*, std::string> kEvil{"Origin", "http://evil.test"};
// Limit plus one. The expected message shows the limit as 4194304 bytes.
const std::string kTooLarge = std::to_string(kMaxRequestBody + 1);

struct Answer {
  const char* name;
  http::request_header<> request;
  unsigned status;
  // An empty expected value means the header is absent.
  std::vector<std::pair<const char*, std::string>> headers;  // "" : absent
  // An empty part matches any body, since find("") returns 0.
  std::string body_part = {};
  // Only the 413 answers expect keep_alive false, because their body is left unread.
  bool keep_alive = true;
};

TEST(MapRequest, AnswersWithTheFirstCheckThatFails) {
  // An OPTIONS without Access-Control-Request-Method is not a pre-flight: even a refused origin
  // gets 204 with Allow and Vary: Origin. A JSON encoding gets a 415 carrying grpc-status 3, while
  // a missing content type gets a plain-text 415. A 23-digit length, too big for any counter,
  // still maps to 413. "GZip" is matched without regard to case and named in lower case, and a
  // path with a query is not a method path.
  const std::vector<Answer> answers = {
      {"OPTIONS without a requested method, from a refused origin: the methods this port takes",
       request_of(http::verb::options, "/p.S/M", {kEvil}), 204,
       {{"Allow", "POST, OPTIONS"}, {"Vary", "Origin"}, {"Access-Control-Allow-Origin", ""}}},
      {"pre-flight from a refused origin",
       request_of(http::verb::options, "/p.S/M", {kEvil, {"Access-Control-Request-Method", "POST"}}),
       403, {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Methods", ""}}},
      {"pre-flight from a listed origin",
       request_of(http::verb::options, "/p.S/M",
                  {{"Origin", "http://app.test"}, {"Access-Control-Request-Method", "POST"}}),
       204, {{"Access-Control-Allow-Origin", "http://app.test"}, {"Access-Control-Allow-Methods", "POST"},
             {"Access-Control-Allow-Headers", ""}, {"Access-Control-Max-Age", "86400"}}},
      {"GET from a refused origin: the origin first",
       request_of(http::verb::get, "/p.S/M", {kEvil}), 403, {{"Allow", ""}},
       "calls from origin http://evil.test are not allowed\n"},
      {"GET", request_of(http::verb::get, "/p.S/M", {kBinary}), 405, {{"Allow", "POST, OPTIONS"}},
       "POST calls and OPTIONS pre-flight requests only"},
      {"JSON from a refused origin: the origin first",
       request_of(http::verb::post, "/p.S/M", {kEvil, {"Content-Type", "application/grpc-web+json"}}),
       403, {{"grpc-status", ""}}},
      {"JSON, with a body above the limit: the content type first",
       request_of(http::verb::post, "/p.S/M",
                  {{"Content-Type", "application/grpc-web-text+json; charset=x"},
                   {"Content-Length", kTooLarge}}),
       415, {{"grpc-status", "3"}, {"grpc-message", "JSON-encoded gRPC-Web is not supported; use the "
                                                    "protobuf encoding (application/grpc-web+proto)"}}},
      {"no content type", request_of(http::verb::post, "/p.S/M", {}), 415, {{"grpc-status", ""}},
       "the content type must be application/grpc-web or application/grpc-web-text\n"},
      {"body above the limit and no method path: the size first, and the connection closes",
       request_of(http::verb::post, "/", {kText, {"Content-Length", kTooLarge}}), 413,
       {{"Content-Type", "application/grpc-web-text+proto"}, {"grpc-status", "8"},
        {"grpc-message", "request body of " + kTooLarge + " bytes exceeds the limit of 4194304 bytes"}},
       "", false},
      {"a length beyond any counter",
       request_of(http::verb::post, "/p.S/M", {kBinary, {"Content-Length", "99999999999999999999999"}}),
       413,
       {{"grpc-status", "8"}}, "", false},
      {"no method path, compressed: the path first",
       request_of(http::verb::post, "/p.S/M?x", {kBinary, {"Grpc-Encoding", "gzip"}}), 200,
       {{"Content-Type", "application/grpc-web+proto"}, {"grpc-status", "12"},
        {"grpc-message", "no method at path /p.S/M?x"}}},
      {"compressed, with a bad time-out: the encoding first",
       request_of(http::verb::post, "/p.S/M", {kBinary, {"Grpc-Encoding", "GZip"}, {"Grpc-Timeout", "x"}}),
       200, {{"grpc-status", "12"}, {"grpc-message", "request compression \"gzip\" is not supported"}}},
      {"bad time-out, with bad metadata: the time-out first",
       request_of(http::verb::post, "/p.S/M",
                  {kBinary, {"Grpc-Timeout", "soon"}, {"X-A", "caf\xc3\xa9"}}),
       200, {{"grpc-status", "3"}, {"grpc-message", "invalid grpc-timeout \"soon\""}}},
      {"one bad value among several binary ones",
       request_of(http::verb::post, "/p.S/M", {kBinary, {"X-Data-Bin", "AAE=,*"}}), 200,
       {{"grpc-status", "3"}, {"grpc-message", "failed to decode \"x-data-bin\" metadata"}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    // map_request returns either a Response to send at once or a CallPlan; every case here must
    // produce a Response.
    const auto mapped = map_request(a.request, policy());
    ASSERT_TRUE(std::holds_alternative<Response>(mapped));
    const auto& res = std::get<Response>(mapped);
    EXPECT_EQ(res.result_int(), a.status);
    for (const auto& [name, value] : a.headers) EXPECT_EQ(res[name], value) << name;
    EXPECT_NE(res.body().find(a.body_part), std::string::npos) << res.body();
    EXPECT_EQ(res.keep_alive(), a.keep_alive);
  }
}

// One request combines the accepted forms. A length exactly at the limit passes, as does "
// Identity " with spaces and case. A text content type without +proto gets +proto in the response
// type, and 20m becomes 20 ms.
TEST(MapRequest, PlansACallWithItsMetadata) {
  const auto request = request_of(
      http::verb::post, "/p.S/M",
      {kText, {"Origin", "http://app.test"}, {"Content-Length", std::to_string(kMaxRequestBody)},
       {"Grpc-Encoding", " Identity "}, {"Grpc-Timeout", "20m"}, {"X-Grpc-Web", "1"},
       {"Session-Token", "abcd"}, {"X-Data-Bin", "AAE=, Ag"}, {"Sec-Fetch-Mode", "cors"},
       {"Bad Key", "v"}, {"x-empty", ""}});
  const auto mapped = map_request(request, policy());
  ASSERT_TRUE(std::holds_alternative<CallPlan>(mapped));
  const auto& plan = std::get<CallPlan>(mapped);
  EXPECT_EQ(plan.method, "/p.S/M");
  EXPECT_TRUE(plan.text);
  EXPECT_EQ(plan.response_content_type, "application/grpc-web-text+proto");
  EXPECT_EQ(plan.timeout, std::chrono::nanoseconds(20ms));
  // Metadata drops transport and browser fields (content type, origin, length, grpc-*, x-grpc-web,
  // sec-fetch-mode) and the name containing a space. An empty value is kept. A -bin value is split
  // at its commas, trimmed, and each part is base64-decoded, with "Ag" accepted unpadded.
  const Metadata expected = {
      {"session-token", "abcd"}, {"x-data-bin", "\x00\x01"s}, {"x-data-bin", "\x02"}, {"x-empty", ""}};
  EXPECT_EQ(plan.metadata, expected);

  // With no Grpc-Timeout header, the plan has no time-out.
  const auto binary = map_request(request_of(http::verb::post, "/p.S/M", {kBinary}), policy());
  ASSERT_TRUE(std::holds_alternative<CallPlan>(binary));
  EXPECT_FALSE(std::get<CallPlan>(binary).text);
  EXPECT_EQ(std::get<CallPlan>(binary).timeout, std::nullopt);
}

}  // namespace
}  // namespace vantro::net::grpc_web
