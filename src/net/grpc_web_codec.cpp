/*
 * Encodes and decodes the gRPC-Web byte forms: length-prefixed frames, the "key:value" trailer
 * block, base64, grpc-timeout values and percent-encoded grpc-message text. FrameDecoder keeps a
 * partly received header in header_ and have_, and the count of missing payload bytes in need_, so
 * frames may arrive split at any byte. Base64Decoder carries up to four pending sextets and a
 * padding count across feed calls. finish must follow the last feed to flush an unpadded tail.
 * base64_decode wraps feed and finish for a whole text, and the other functions keep no state.
 */
#include "net/grpc_web_codec.hpp"

#include <cassert>
#include <cctype>
#include <cstring>

namespace vantro::net::grpc_web {

// The header is the flag byte, then the length in big-endian order. A 300-byte trailer payload
// gives the bytes 80 00 00 01 2C.
void append_frame(std::string& out, std::uint8_t flags, std::string_view payload) {
  assert(payload.size() <= 0xFFFFFFFFu);
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char header[kFrameHeaderSize] = {
      static_cast<char>(flags),        static_cast<char>((n >> 24) & 0xFF),
      static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
      static_cast<char>(n & 0xFF)};
  out.append(header, kFrameHeaderSize);
  out.append(payload);
}

std::string encode_frame(std::uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  append_frame(out, flags, payload);
  return out;
}

// Alternates between header and payload until the input runs out or an error is set. Once status_
// is not ok, later calls return it without reading anything.
FrameDecoder::Status FrameDecoder::feed(std::string_view bytes, std::vector<Frame>& out) {
  while (status_ == Status::ok && !bytes.empty()) {
    if (!in_payload_ && !take_header(bytes)) break;
    take_payload(bytes, out);
  }
  return status_;
}

bool FrameDecoder::take_header(std::string_view& bytes) {
  // Copies only the header bytes still missing, so a header split as 2 + 3 bytes over two feeds is
  // assembled in header_.
  const std::size_t take = std::min(kFrameHeaderSize - have_, bytes.size());
  std::memcpy(header_ + have_, bytes.data(), take);
  have_ += take;
  bytes.remove_prefix(take);
  if (have_ < kFrameHeaderSize) return false;
  const std::uint8_t flags = header_[0];
  // Only bits 0 and 7 may be set: 0x81 passes and 0x02 is refused.
  if ((flags & ~(kCompressedFlag | kTrailerFlag)) != 0) {
    status_ = Status::reserved_flags;
    return false;
  }
  need_ = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
          (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
  // Checked before the reserve below, so an oversized declared length never allocates.
  if (need_ > max_payload_) {
    status_ = Status::too_large;
    return false;
  }
  // Clearing have_ and setting in_payload_ makes the next feed continue with payload bytes and
  // keeps at_boundary false until the frame is complete.
  have_ = 0;
  current_ = Frame{flags, {}};
  current_.payload.reserve(need_);
  in_payload_ = true;
  return true;
}

void FrameDecoder::take_payload(std::string_view& bytes, std::vector<Frame>& out) {
  // With need_ zero, an empty payload takes no bytes and is still emitted below, even when no
  // bytes remain.
  const std::size_t take = std::min(need_, bytes.size());
  current_.payload.append(bytes.data(), take);
  need_ -= take;
  bytes.remove_prefix(take);
  if (need_ > 0) return;
  out.push_back(std::move(current_));
  // current_ has been moved from, so it is reset to a known empty frame.
  current_ = Frame{};
  in_payload_ = false;
}

std::string encode_trailer_block(const Metadata& trailers) {
  std::string out;
  for (const auto& [key, value] : trailers) {
    // No space is written after the colon; parse_trailer_block trims spaces either way.
    out.append(key).append(":").append(value).append("\r\n");
  }
  return out;
}

std::optional<Metadata> parse_trailer_block(std::string_view block) {
  Metadata out;
  while (!block.empty()) {
    // With npos, the last line has no newline: substr takes the rest and remove_prefix consumes
    // all of it.
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines, including a bare "\r\n", are skipped rather than refused.
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // A line with no colon or with an empty key such as ":x" refuses the whole block.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string key(line.substr(0, colon));
    // tolower needs an unsigned char value, because a negative char other than EOF is undefined
    // for it.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Duplicate keys stay as separate entries, in their order of arrival.
    out.emplace_back(std::move(key), std::string(value));
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' as well, so callers must handle padding before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes the bytes of a group of `chars` meaningful characters (2, 3 or 4).
void emit_group(const std::uint8_t* g, int chars, std::string& out) {
  // Packs four sextets into 24 bits. Unused slots must be zero, which feed and finish keep by
  // clearing group_. "TWE=" gives 19, 22, 4 and 0, which decode to "Ma".
  const std::uint32_t v = (std::uint32_t{g[0]} << 18) | (std::uint32_t{g[1]} << 12) |
                          (std::uint32_t{g[2]} << 6) | std::uint32_t{g[3]};
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  if (chars >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
  if (chars >= 4) out.push_back(static_cast<char>(v & 0xFF));
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started 3-byte block: 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "=="; two bytes give three characters and one
    // "=". "M" becomes "TQ==".
    std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decoder::feed(std::string_view text, std::string& out) {
  if (failed_) return false;
  for (char c : text) {
    if (c == '=') {
      // Padding completes a group of 2 or 3 characters.
      if (have_ + padding_ < 2) return failed_ = true, false;
      ++padding_;
      if (have_ + padding_ > 4) return failed_ = true, false;
      if (have_ + padding_ == 4) {
        if ((have_ == 2 && padding_ != 2) || (have_ == 3 && padding_ != 1)) {
          return failed_ = true, false;
        }
        // have_ is 2 or 3 here, giving 1 or 2 bytes.
        emit_group(group_, have_, out);
        have_ = 0;
        padding_ = 0;
        std::memset(group_, 0, sizeof group_);
      }
      continue;
    }
    const int v = base64_value(c);
    // A data character after '=' in an unfinished group, as in "QQ=A", fails.
    if (v < 0 || padding_ > 0) return failed_ = true, false;
    group_[have_++] = static_cast<std::uint8_t>(v);
    if (have_ == 4) {
      emit_group(group_, 4, out);
      have_ = 0;
      std::memset(group_, 0, sizeof group_);
    }
  }
  return true;
}

bool Base64Decoder::finish(std::string& out) {
  // Ending mid-padding ("QQ=") or with one dangling character fails. An unpadded tail of 2 or 3
  // characters is emitted here.
  if (failed_ || padding_ > 0 || have_ == 1) return false;
  if (have_ >= 2) emit_group(group_, have_, out);
  have_ = 0;
  std::memset(group_, 0, sizeof group_);
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  Base64Decoder decoder;
  std::string out;
  // A failure in either step discards the partly decoded output.
  if (!decoder.feed(text, out) || !decoder.finish(out)) return std::nullopt;
  return out;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // Two to nine characters means 1 to 8 digits plus a unit, so n stays at or below 99,999,999 and
  // n * 10 cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  std::int64_t unit = 0;  // nanoseconds per unit
  switch (value.back()) {
    case 'H': unit = 3'600'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'm': unit = 1'000'000; break;
    case 'u': unit = 1'000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // 99999999H does not fit in 64-bit nanoseconds; a deadline that far off
  // means none, and the cap keeps "now + time-out" from overflowing too.
  if (n > kMaxGrpcTimeout.count() / unit) return kMaxGrpcTimeout;
  // "250m" gives 250 * 1,000,000 = 250,000,000 ns.
  return std::chrono::nanoseconds(n * unit);
}

std::string percent_encode_message(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable ASCII passes unchanged, except '%'. A newline becomes "%0A" and '%' becomes "%25".
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode_message(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The check i + 2 < size guarantees two characters after '%'. "%41" becomes "A", while "%4"
    // and "%zz" stay literal.
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace vantro::net::grpc_web
