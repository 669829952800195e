// Byte tables for the gRPC-Web wire forms. Every decoder is also fed each
// input split at every offset, which must give the same result as feeding it
// whole.
#include <gtest/gtest.h>

#include "net/grpc_web_codec.hpp"

namespace vantro::net::grpc_web {
namespace {

using namespace std::string_literals;

// Each case gives the exact wire bytes: the flags byte, the payload length as four big-endian
// bytes, then the payload. For example, 15 bytes of trailer text give a length of 00 00 00 0f, 258
// = 0x102 gives 00 00 01 02, and 0x10203 gives 00 01 02 03, so a wrong byte order or field width
// shows up in the middle bytes.
TEST(FrameCodec, EncodesHeaderAndPayload) {
  struct Case {
    std::uint8_t flags;
    std::string payload, bytes;
  };
  const Case cases[] = {
      {0x00, "", "\x00\x00\x00\x00\x00"s},
      {0x00, "abc", "\x00\x00\x00\x00\x03" "abc"s},
      {0x80, "grpc-status:0\r\n", "\x80\x00\x00\x00\x0f" "grpc-status:0\r\n"s},
      {0x01, std::string(258, 'x'), "\x01\x00\x00\x01\x02"s + std::string(258, 'x')},
      {0x00, std::string(0x10203, 'y'), "\x00\x00\x01\x02\x03"s + std::string(0x10203, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_frame(c.flags, c.payload), c.bytes);
}

// at_boundary tells whether the decoder ended between frames with nothing partial held; it is
// checked only for cases whose expected status is ok.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Frame> frames;
  FrameDecoder::Status status;
  // Stays false in the error cases, where it is never read.
  bool at_boundary;
};

const std::vector<DecodeCase>& decode_cases() {
  // In "length above the limit" the declared length is 0x101 = 257, one byte over the 256 the
  // tests give the decoder, so it fails on the header alone. In "reserved flag bit" the frame
  // before the 0x02 flags byte is still delivered.
  static const std::vector<DecodeCase> cases = {
      {"empty input", "", {}, FrameDecoder::Status::ok, true},
      {"one empty frame", "\x00\x00\x00\x00\x00"s, {{0, ""}}, FrameDecoder::Status::ok, true},
      {"message then trailers",
       "\x00\x00\x00\x00\x02hi\x80\x00\x00\x00\x0fgrpc-status:0\r\n"s,
       {{0, "hi"}, {0x80, "grpc-status:0\r\n"}},
       FrameDecoder::Status::ok,
       true},
      {"header cut short", "\x00\x00\x00"s, {}, FrameDecoder::Status::ok, false},
      {"payload cut short", "\x00\x00\x00\x00\x05" "abc"s, {}, FrameDecoder::Status::ok, false},
      {"frame then a partial one", "\x00\x00\x00\x00\x01z\x00\x00"s, {{0, "z"}},
       FrameDecoder::Status::ok, false},
      {"reserved flag bit", "\x00\x00\x00\x00\x01z\x02\x00\x00\x00\x00"s, {{0, "z"}},
       FrameDecoder::Status::reserved_flags, false},
      {"length above the limit", "\x00\x00\x00\x01\x01"s, {}, FrameDecoder::Status::too_large,
       false},
      {"compressed flag is passed on", "\x01\x00\x00\x00\x01q"s, {{1, "q"}},
       FrameDecoder::Status::ok, true},
  };
  return cases;
}

// Frames from both feeds go into one vector, so frames completed before an error stay expected.
// The second feed is skipped once the first fails, so the reported status is the first error the
// decoder raises.
TEST(FrameCodec, DecodesWholeAndAtEverySplit) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      // A 256-byte limit, so the 257-byte case trips too_large.
      FrameDecoder decoder(256);
      std::vector<Frame> frames;
      auto status = decoder.feed(std::string_view(c.bytes).substr(0, split), frames);
      if (status == FrameDecoder::Status::ok) {
        status = decoder.feed(std::string_view(c.bytes).substr(split), frames);
      }
      EXPECT_EQ(status, c.status) << "split at " << split;
      EXPECT_EQ(frames, c.frames) << "split at " << split;
      if (c.status == FrameDecoder::Status::ok) {
        EXPECT_EQ(decoder.at_boundary(), c.at_boundary);
      }
    }
    FrameDecoder bytewise(256);
    std::vector<Frame> frames;
    auto status = FrameDecoder::Status::ok;
    // The status is overwritten on each byte. In the reserved-flags case four bytes follow the bad
    // flags byte, so the decoder must keep returning its error on every later feed.
    for (char ch : c.bytes) status = bytewise.feed(std::string_view(&ch, 1), frames);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(frames, c.frames);
  }
}

// Each pair is checked in both directions. The last two cases put '/' and '+' in the output, which
// tells the standard alphabet apart from the URL one.
TEST(Base64, EncodesStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"}, {"\xfb\xff"s, "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

// A piece may end in its own padding and another piece may follow it: "Zm8=Zm9v" decodes to "fo"
// then "foo". The one-shot decoder must agree with the streaming one at every split.
TEST(Base64, DecodesPiecesPaddedOnTheirOwnAtEverySplit) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"Zm9vYg", "foob"},                      // unpadded tail
      {"Zm8=Zm9v", "fofoo"},                   // padding in the middle: two frames
      {"Zg==Zg==", "ff"},
      {"AAAAAAU=gAAAAA8=", "\x00\x00\x00\x00\x05\x80\x00\x00\x00\x0f"s},
      {"Zm9v\nYg==", std::nullopt},            // whitespace is not base64
      {"Zg=", std::nullopt},                   // incomplete padding
      {"Z===", std::nullopt},
      {"Zm9=v", std::nullopt},                 // data after a single '='
      {"Z", std::nullopt},                     // one dangling character
      {"Zm*v", std::nullopt},
      {"Zm9v-_", std::nullopt},                // URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      Base64Decoder decoder;
      std::string out;
      // The && chain stops at the first failure. finish is still needed: it flushes an unpadded
      // tail such as "Yg" into "b", and it is the only step that can reject "Zg=" or a lone "Z".
      const bool ok = decoder.feed(c.text.substr(0, split), out) &&
                      decoder.feed(c.text.substr(split), out) && decoder.finish(out);
      EXPECT_EQ(ok, c.bytes.has_value()) << "split at " << split;
      if (ok) {
        EXPECT_EQ(out, *c.bytes) << "split at " << split;
      }
    }
  }
}

// Encoding writes each entry as name, colon, value and CRLF, in the given order. Parsing
// lowercases names, trims the spaces around values and accepts a bare LF. A line without a colon
// makes the whole block nullopt; -bin values are kept as base64 text.
TEST(TrailerBlock, EncodesAndParses) {
  const Metadata trailers = {{"grpc-status", "3"}, {"grpc-message", "missing%20x"}, {"k-bin", "AQI="}};
  const std::string block = encode_trailer_block(trailers);
  EXPECT_EQ(block, "grpc-status:3\r\ngrpc-message:missing%20x\r\nk-bin:AQI=\r\n");
  EXPECT_EQ(parse_trailer_block(block), trailers);
  EXPECT_EQ(parse_trailer_block("Grpc-Status: 0\nX-A:  b \r\n"),
            (Metadata{{"grpc-status", "0"}, {"x-a", "b"}}));
  EXPECT_EQ(parse_trailer_block("no colon here\r\n"), std::nullopt);
}

// A value is up to eight digits and then one case-sensitive unit: H, M, S, m, u or n. Nine digits,
// a lowercase "s", a sign, a fraction and a missing unit are all rejected. 876000H is exactly 100
// × 365 × 24 hours and passes unchanged, while anything above it is clamped to kMaxGrpcTimeout.
TEST(GrpcTimeout, ParsesEveryUnitAndRejectsTheRest) {
  using namespace std::chrono;
  const std::pair<std::string, std::optional<nanoseconds>> cases[] = {
      {"1H", hours(1)},          {"2M", minutes(2)},          {"3S", seconds(3)},
      {"100m", milliseconds(100)}, {"7u", microseconds(7)},   {"99999999n", nanoseconds(99999999)},
      {"0m", nanoseconds(0)},    {"", std::nullopt},          {"S", std::nullopt},
      {"123456789S", std::nullopt}, {"10s", std::nullopt},    {"-1S", std::nullopt},
      {"1.5S", std::nullopt},    {"10", std::nullopt},
      // Past 100 years (8088081H would overflow 64-bit nanoseconds): capped.
      {"876000H", hours(876000)}, {"876001H", kMaxGrpcTimeout}, {"99999999H", kMaxGrpcTimeout},
      {"99999999M", kMaxGrpcTimeout},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_grpc_timeout(text), value) << text;
}

// Printable ASCII, including the quote, passes through unchanged. '%' becomes %25, and any other
// byte becomes %XX in uppercase hex, so é is written as its two bytes C3 A9. Malformed escapes
// such as "%zz" or a trailing "%4" are decoded as literal text instead of failing.
TEST(GrpcMessage, PercentEncodesOutsidePrintableAscii) {
  EXPECT_EQ(percent_encode_message("missing \"session-token\" metadata"),
            "missing \"session-token\" metadata");
  EXPECT_EQ(percent_encode_message("50% caf\xc3\xa9\n"), "50%25 caf%C3%A9%0A");
  EXPECT_EQ(percent_decode_message("50%25 caf%C3%A9%0A"), "50% caf\xc3\xa9\n");
  EXPECT_EQ(percent_decode_message("bad %zz and %4"), "bad %zz and %4");
}

}  // namespace
}  // namespace vantro::net::grpc_web
