#pragma once
// Byte-level encode and decode of the gRPC-Web wire forms: length-prefixed
// frames, the trailer block of the 0x80 frame, base64 (text mode and `-bin`
// header values), the grpc-timeout header and the percent-encoded
// grpc-message. Pure functions and small value types only: no I/O, no
// threads, callable from any thread. Every decoder here accepts its input in
// pieces of any size and gives the same result as for the whole input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::net::grpc_web {

// Flag byte of a frame. Bit 0: payload compressed; bit 7: payload is the
// trailer block. The other bits are reserved and must be zero.
inline constexpr std::uint8_t kCompressedFlag = 0x01;
inline constexpr std::uint8_t kTrailerFlag = 0x80;
// One frame header: flag byte + 4-byte big-endian payload length.
inline constexpr std::size_t kFrameHeaderSize = 5;

struct Frame {
  std::uint8_t flags = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Appends one frame (header + payload) to `out`. The payload must be shorter
// than 4 GiB (asserted).
void append_frame(std::string& out, std::uint8_t flags, std::string_view payload);
std::string encode_frame(std::uint8_t flags, std::string_view payload);

// Incremental frame decoder. Feed bytes in any split; complete frames are
// appended to the output vector. Decoding stops at the first error and every
// later call returns that error again.
class FrameDecoder {
 public:
  enum class Status {
    ok,
    reserved_flags,  // a flag byte with bits other than 0 and 7 set
    too_large,       // a frame longer than the limit given at construction
  };

  explicit FrameDecoder(std::size_t max_payload = 4u << 20) : max_payload_(max_payload) {}

  Status feed(std::string_view bytes, std::vector<Frame>& out);
  // True when no frame is partly received: the input so far ended on a frame
  // boundary. A body that ends while this is false is truncated.
  bool at_boundary() const { return have_ == 0 && !in_payload_; }

 private:
  // Takes bytes of the current frame's header; true once it is whole and
  // valid, and its payload begins.
  bool take_header(std::string_view& bytes);
  // Takes bytes of the current frame's payload; a whole frame goes to `out`.
  void take_payload(std::string_view& bytes, std::vector<Frame>& out);

  std::size_t max_payload_;
  Status status_ = Status::ok;
  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t have_ = 0;  // header bytes received of the current frame
  bool in_payload_ = false;
  std::size_t need_ = 0;  // payload bytes still missing
  Frame current_;
};

// Metadata as ordered key/value pairs (keys lower case).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The trailer block: one "key:value\r\n" line per entry.
std::string encode_trailer_block(const Metadata& trailers);
// Parses a trailer block ("key: value" with optional spaces around the value,
// lines ended by "\r\n" or "\n"); keys are lower-cased. nullopt when a line has
// no colon.
std::optional<Metadata> parse_trailer_block(std::string_view block);

// Standard base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Incremental base64 decoder for text-mode bodies. Accepts padded and
// unpadded input and several padded pieces one after another (a text-mode
// sender encodes each frame on its own, so padding may appear in the middle).
class Base64Decoder {
 public:
  // Decodes `text`, appending bytes to `out`. False on a character outside
  // the alphabet or misplaced padding; the decoder then stays failed.
  bool feed(std::string_view text, std::string& out);
  // True when the input so far is complete: no partial group of 2 or 3
  // characters would be lost. (A single dangling character is invalid.)
  bool finish(std::string& out);

 private:
  bool failed_ = false;
  std::uint8_t group_[4] = {};
  int have_ = 0;      // characters of the current group
  int padding_ = 0;   // '=' seen in the current group
};

// Decodes a whole base64 text (padded or not, pieces may be concatenated).
std::optional<std::string> base64_decode(std::string_view text);

// Parses a grpc-timeout value: 1 to 8 ASCII digits followed by one unit of
// H, M, S, m (milliseconds), u (microseconds) or n (nanoseconds). A longer
// time-out than kMaxGrpcTimeout (100 years) counts as kMaxGrpcTimeout.
inline constexpr std::chrono::nanoseconds kMaxGrpcTimeout = std::chrono::hours(24 * 365 * 100);
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// grpc-message values are percent-encoded: bytes outside 0x20..0x7E and '%'
// itself become %XX.
std::string percent_encode_message(std::string_view message);
// Inverse; a malformed escape is kept literally, as gRPC receivers do.
std::string percent_decode_message(std::string_view value);

}  // namespace vantro::net::grpc_web
