// Byte tables for the assembly of a gRPC-Web answer: head, message chunks,
// trailer frame and last chunk, over HTTP/1.1 and HTTP/1.0, binary and text.
// Taking the bytes after every event gives the same stream as taking them
// once at the end.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "net/grpc_web_request.hpp"

namespace vantro::net::grpc_web {
namespace {

using namespace std::string_literals;

// One table row: the HTTP version as request_header stores it (11 or 10), whether text mode is
// asked for, the events applied in order, the exact bytes of the whole answer, and what chunked()
// must report once the answer is finished.
struct Case {
  const char* name;
  unsigned version;
  bool text;
  const char* origin;  // empty: no Origin header
  // Applied in list order to both assemblers of the test; the last event has to finish the answer,
  // because finished() is checked only after the loop.
  std::vector<std::function<void(ResponseAssembler&)>> events;
  // Compared twice: against one take() after all events, and against the concatenation of take()
  // after every event.
  std::string bytes;
  bool chunked;
};

// Head line shared by the binary cases; the text case spells out its own content type.
const std::string kBinaryType = "Content-Type: application/grpc-web+proto\r\n";
// Expected only when the request carries an Origin; cases without one still expect the bare Vary:
// Origin line.
const std::string kCors =
    "Vary: Origin\r\nAccess-Control-Allow-Origin: https://show.example\r\n"
    "Access-Control-Expose-Headers: grpc-status, grpc-message\r\n";

const std::vector<Case>& cases() {
  // Literals holding NUL bytes carry the s suffix, so they become std::string with their full
  // length instead of being cut at the first NUL.
  static const std::vector<Case> all = {
      {"unary over HTTP/1.1: head with the message, then status",
       11, false, "",
       {[](auto& a) { a.message("hi"); }, [](auto& a) { a.finish(grpc::Status::OK, {}); }},
       "HTTP/1.1 200 OK\r\n" + kBinaryType + "Vary: Origin\r\nTransfer-Encoding: chunked\r\n\r\n"
       "7\r\n\x00\x00\x00\x00\x02hi\r\n"s
       "14\r\n\x80\x00\x00\x00\x0fgrpc-status:0\r\n\r\n"s
       "0\r\n\r\n",
       true},
      {"initial metadata in the head (binary values base64), error and trailing metadata in the trailer",
       11, false, "https://show.example",
       {[](auto& a) { a.headers({{"x-a", "1"}, {"k-bin", "\x01\x02"s}}); },
        [](auto& a) {
          // The message holds a percent sign and the trailing key ends in -bin, so the expected
          // trailer shows the percent-encoded message and a base64 value.
          a.finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no 100%"), {{"t-bin", "\xff"s}});
        }},
       "HTTP/1.1 200 OK\r\n" + kBinaryType + "x-a: 1\r\nk-bin: AQI=\r\n" + kCors +
           "Transfer-Encoding: chunked\r\n\r\n"
           "38\r\n\x80\x00\x00\x00\x33grpc-status:5\r\ngrpc-message:no 100%25\r\nt-bin:/w==\r\n\r\n"s
           "0\r\n\r\n",
       true},
      {"HTTP/1.0: no chunks, the connection closes",
       10, false, "",
       {[](auto& a) { a.message(""); }, [](auto& a) { a.message("z"); },
        [](auto& a) { a.finish(grpc::Status::OK, {}); }},
       "HTTP/1.0 200 OK\r\n" + kBinaryType + "Vary: Origin\r\nConnection: close\r\n\r\n"
       "\x00\x00\x00\x00\x00"s "\x00\x00\x00\x00\x01z"s "\x80\x00\x00\x00\x0fgrpc-status:0\r\n"s,
       false},
      {"text mode: each frame base64 on its own",
       11, true, "",
       {[](auto& a) { a.headers({}); }, [](auto& a) { a.message("hi"); },
        [](auto& a) { a.finish(grpc::Status::OK, {}); }},
       "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web-text+proto\r\nVary: Origin\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "c\r\nAAAAAAJoaQ==\r\n"
       "1c\r\ngAAAAA9ncnBjLXN0YXR1czowDQo=\r\n"
       "0\r\n\r\n",
       true},
  };
  return all;
}

// Only method, target, version and an optional Origin are set; the cases depend on nothing else in
// the request.
http::request_header<> request_of(const Case& c) {
  http::request_header<> request;
  request.method(http::verb::post);
  request.target("/pkg.Service/Method");
  request.version(c.version);
  // Testing the first character leaves the header out for the cases whose origin is "".
  if (*c.origin) request.set(http::field::origin, c.origin);
  return request;
}

// Both assemblers get the same events: whole is drained once at the end, pieces after every event.
// Both results must equal the table, so draining early can never drop, repeat or reorder bytes.
TEST(ResponseAssembler, AnswersAsByteTables) {
  const auto cors = CorsPolicy::open();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto request = request_of(c);
    ResponseAssembler whole(request, cors, c.text);
    ResponseAssembler pieces(request, cors, c.text);
    std::string taken;
    for (const auto& event : c.events) {
      // Checked before each event, so only the last event may mark the answer finished.
      EXPECT_FALSE(whole.finished());
      event(whole);
      event(pieces);
      taken += pieces.take();
      // After take() nothing may stay behind; bytes held back for a later take() fail here.
      EXPECT_FALSE(pieces.pending());
    }
    EXPECT_TRUE(whole.finished());
    EXPECT_EQ(whole.chunked(), c.chunked);
    EXPECT_EQ(whole.take(), c.bytes);
    EXPECT_EQ(taken, c.bytes);
  }
}

// A message before any headers() call forces the head out; the later headers() must add nothing,
// and the status line must appear exactly once.
TEST(ResponseAssembler, HeadIsWrittenOnceWhateverComesFirst) {
  const auto cors = CorsPolicy::open();
  http::request_header<> request;
  request.version(11);
  ResponseAssembler answer(request, cors, false);
  answer.message("a");
  answer.headers({{"late", "ignored"}});  // the head is out already
  const auto bytes = answer.take();
  EXPECT_EQ(bytes.find("late"), std::string::npos);
  EXPECT_EQ(bytes.find("HTTP/1.1 200 OK"), 0u);
  // Searching from offset 1 skips the status line at 0, so any further match means a repeated
  // head.
  EXPECT_EQ(bytes.find("HTTP/1.1", 1), std::string::npos);
}

}  // namespace
}  // namespace vantro::net::grpc_web
