// What a browser or any other client sends to the gRPC-Web side: the bytes
// of an HTTP/1.1 request. They go through the same HTTP parser settings the
// gateway uses, then the request mapping, then the body decoding (binary or
// base64 text, as the content type says). The same bytes are also fed to the
// codec's decoders directly, as a body.
//
// Checks besides "no crash, no sanitizer report":
// - every answer the mapping builds is a well-formed HTTP response (a header
//   value taken from the request cannot split it);
// - a call plan names a method path and carries only metadata gRPC can send;
//   its time-out lies between 0 and kMaxGrpcTimeout, so a deadline of
//   "now + time-out" cannot overflow;
// - decoders give the same result for the whole input and for the input in
//   two pieces;
// - what decodes re-encodes to what was decoded (frames, base64, percent
//   escapes, trailer blocks).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/grpc_web_codec.hpp"
#include "net/grpc_web_request.hpp"

namespace http = boost::beast::http;
namespace gw = vantro::net::grpc_web;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "grpc_web: %s\n", what);
  std::abort();
}

// Feeds a parser everything it takes, as a socket read loop would.
template <class Parser>
void put_all(Parser& parser, std::string_view bytes) {
  boost::beast::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return;
    if (ec) return;
    if (used == 0) return;
    bytes.remove_prefix(used);
  }
}

void check_response(const gw::Response& res) {
  std::ostringstream out;
  out << res;
  const std::string wire = out.str();
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(false);
  boost::beast::error_code ec;
  std::string_view rest = wire;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec) break;
    rest.remove_prefix(used);
  }
  // An answer without a length runs to the end of the connection.
  if (!ec && !parser.is_done() && parser.need_eof()) parser.put_eof(ec);
  if (!parser.is_done() || ec) fail("an answer is not a well-formed HTTP response");
  std::size_t fields = 0;
  for (auto it = res.base().begin(); it != res.base().end(); ++it) ++fields;
  std::size_t parsed = 0;
  for (auto it = parser.get().base().begin(); it != parser.get().base().end(); ++it) ++parsed;
  if (fields != parsed) fail("an answer's header fields do not survive the wire");
}

void check_plan(const gw::CallPlan& plan) {
  if (plan.method.size() < 2 || plan.method.front() != '/') fail("a call without a method path");
  for (const auto& [key, value] : plan.metadata) {
    if (!gw::valid_metadata_key(key)) fail("metadata with an invalid key");
    if (!key.ends_with("-bin") && !gw::valid_metadata_value(value)) fail("metadata with an invalid value");
  }
  if (plan.timeout && (plan.timeout->count() < 0 || *plan.timeout > gw::kMaxGrpcTimeout)) {
    fail("a time-out outside 0 to kMaxGrpcTimeout");
  }
}

void check_messages(const std::vector<std::string>& messages, std::string_view body, bool text) {
  std::string again;
  for (const auto& m : messages) again += gw::encode_message(m, text);
  if (!text && again != body) fail("binary frames do not re-encode to the body");
  auto decoded = gw::decode_request_body(again, text);
  const auto* round = std::get_if<std::vector<std::string>>(&decoded);
  if (!round || *round != messages) fail("re-encoded messages decode differently");
}

// The codec on its own, the input taken as a body.
void codec(std::string_view bytes, std::size_t split) {
  const std::string_view a = bytes.substr(0, split), b = bytes.substr(split);

  // Frames, whole and in two pieces.
  {
    gw::FrameDecoder whole(1u << 16), pieces(1u << 16);
    std::vector<gw::Frame> fw, fp;
    const auto sw = whole.feed(bytes, fw);
    auto sp = pieces.feed(a, fp);
    if (sp == gw::FrameDecoder::Status::ok) sp = pieces.feed(b, fp);
    if (sw != sp || fw != fp) fail("frames differ when the input is split");
    if (sw == gw::FrameDecoder::Status::ok && whole.at_boundary() != pieces.at_boundary()) {
      fail("frame boundary differs when the input is split");
    }
    std::string again;
    for (const auto& f : fw) gw::append_frame(again, f.flags, f.payload);
    if (sw == gw::FrameDecoder::Status::ok && whole.at_boundary() && again != bytes) {
      fail("frames do not re-encode to their bytes");
    }
    if (bytes.substr(0, again.size()) != again) fail("decoded frames are not a prefix of the input");
  }

  // Base64, whole and in two pieces.
  {
    gw::Base64Decoder whole, pieces;
    std::string ow, op;
    const bool okw = whole.feed(bytes, ow) && whole.finish(ow);
    const bool okp = pieces.feed(a, op) && pieces.feed(b, op) && pieces.finish(op);
    if (okw != okp || (okw && ow != op)) fail("base64 differs when the text is split");
    if (okw) {
      const auto round = gw::base64_decode(gw::base64_encode(ow));
      if (!round || *round != ow) fail("base64 does not round-trip");
    }
    const auto direct = gw::base64_decode(bytes);
    if (direct.has_value() != okw || (okw && *direct != ow)) fail("base64_decode differs from the decoder");
  }

  // Percent escapes of grpc-message and the trailer block.
  if (gw::percent_decode_message(gw::percent_encode_message(bytes)) != bytes) {
    fail("percent escapes do not round-trip");
  }
  (void)gw::percent_decode_message(bytes);
  if (auto trailers = gw::parse_trailer_block(bytes)) {
    const auto again = gw::parse_trailer_block(gw::encode_trailer_block(*trailers));
    if (!again || *again != *trailers) fail("a trailer block does not round-trip");
  }
  // Every word of the input as a grpc-timeout value (the header is a short
  // word that a whole request rarely carries in a useful form).
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t end = std::min(rest.find_first_of(" :,\r\n"), rest.size());
    if (auto t = gw::parse_grpc_timeout(rest.substr(0, end)); t && (t->count() < 0 || *t > gw::kMaxGrpcTimeout)) {
      fail("a time-out outside 0 to kMaxGrpcTimeout");
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  // The request body decoding in both modes.
  for (const bool text : {false, true}) {
    auto decoded = gw::decode_request_body(bytes, text);
    if (const auto* messages = std::get_if<std::vector<std::string>>(&decoded)) {
      check_messages(*messages, bytes, text);
    } else {
      const auto& error = std::get<gw::CallError>(decoded);
      if (error.code != 3 && error.code != 13) fail("a body error with an unexpected code");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : (size * 7919u + data[0]) % (size + 1);
  codec(bytes, split);

  // The request as the gateway reads it.
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(gw::kMaxRequestBody);
  parser.eager(true);
  put_all(parser, bytes);
  if (!parser.is_header_done()) return 0;
  const http::request_header<>& request = parser.get().base();

  static const vantro::net::CorsPolicy open = vantro::net::CorsPolicy::open();
  static const vantro::net::CorsPolicy narrow{{"https://show.example"}, 8888, {"192.0.2.1"}, {}, std::chrono::seconds(60)};
  const auto& cors = (size & 1) ? narrow : open;
  auto decision = gw::map_request(request, cors);
  if (auto* res = std::get_if<gw::Response>(&decision)) {
    check_response(*res);
    return 0;
  }
  const auto& plan = std::get<gw::CallPlan>(decision);
  check_plan(plan);
  check_response(gw::status_only_response(request, cors, plan.response_content_type,
                                          {grpc::StatusCode::INVALID_ARGUMENT, std::string(request.target())}));
  if (!parser.is_done()) return 0;
  auto decoded = gw::decode_request_body(parser.get().body(), plan.text);
  if (const auto* messages = std::get_if<std::vector<std::string>>(&decoded)) {
    check_messages(*messages, parser.get().body(), plan.text);
  }
  return 0;
}
