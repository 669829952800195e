/*
 * Builds E1.31 data packets at fixed byte offsets in zero-filled buffers, and derives the stable
 * CID, multicast group and universe count. put16 and put32 write big-endian values.
 * put_flags_length measures from its offset to the end of the buffer, so it relies on the buffer
 * already having its final size. encode and terminate share one path that differs only in the
 * options byte, and each packet advances the sequence number of its own universe.
 */
#include "hardware/e131.hpp"

#include <algorithm>

namespace vantro::hardware::e131 {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Flags 0x7 in the top nibble, then the length of the layer from `at` to the
// end of the packet.
void put_flags_length(Bytes& b, std::size_t at) {
  // For a full universe the buffer is 126 + 510 = 636 bytes, so the root layer written at 16 gets
  // length 620.
  put16(b, at, static_cast<std::uint16_t>(0x7000 | (b.size() - at)));
}

// 64-bit FNV-1a over the seed, starting from `basis`.
std::uint64_t fnv1a(std::string_view seed, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (const char c : seed) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

Cid stable_cid(std::string_view seed) {
  // Two independent halves: the standard basis and a second one, with the
  // seed's length mixed in so that seeds of zeros do not collide.
  const std::uint64_t hi = fnv1a(seed, 0xcbf29ce484222325ULL);
  const std::uint64_t lo = fnv1a(seed, 0x84222325cbf29ce4ULL ^ (seed.size() * 0x9e3779b97f4a7c15ULL));
  Cid cid{};
  for (int i = 0; i < 8; ++i) {
    // hi fills bytes 0..7 and lo fills bytes 8..15, each most significant byte first.
    cid[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    cid[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0F) | 0x40);  // version 4
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return cid;
}

std::array<std::uint8_t, 4> multicast_group(std::uint16_t universe) {
  return {239, 255, static_cast<std::uint8_t>(universe >> 8), static_cast<std::uint8_t>(universe)};
}

std::size_t universes_for(std::size_t pixels) {
  // Rounds up: 171 pixels give 2 universes. 0 pixels still give 1, so an empty frame sends the
  // start universe.
  return std::max<std::size_t>(1, (pixels + pixels_per_universe - 1) / pixels_per_universe);
}

Encoder::Encoder(Config config) : config_(std::move(config)) {}

std::vector<Packet> Encoder::encode(std::span<const Rgb> frame) { return encode(frame, 0); }

std::vector<Packet> Encoder::terminate(std::span<const Rgb> frame) {
  return encode(frame, option_stream_terminated);
}

std::vector<Packet> Encoder::encode(std::span<const Rgb> frame, std::uint8_t options) {
  std::vector<Packet> packets;
  const std::size_t n = universes_for(frame.size());
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t first = u * pixels_per_universe;
    // Example: 200 pixels give universe 0 with 170 pixels and universe 1 with 30. An empty frame
    // gives count 0 and so one packet with no slots.
    const std::size_t count = std::min(pixels_per_universe, frame.size() - std::min(frame.size(), first));
    const auto universe = static_cast<std::uint16_t>(config_.start_universe + u);
    packets.push_back(packet(universe, frame.subspan(std::min(first, frame.size()), count), options));
  }
  return packets;
}

Packet Encoder::packet(std::uint16_t universe, std::span<const Rgb> pixels, std::uint8_t options) {
  static constexpr std::uint8_t identifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
  const std::size_t slots = pixels.size() * 3;
  // Zero-filling leaves the postamble size, the synchronisation address, the first property
  // address and the start code at 0 without explicit writes.
  Bytes b(header_size + slots, 0);
  put16(b, 0, 0x0010);
  std::copy(std::begin(identifier), std::end(identifier), b.begin() + 4);
  put_flags_length(b, 16);
  put32(b, 18, 0x00000004);
  std::copy(config_.cid.begin(), config_.cid.end(), b.begin() + 22);
  put_flags_length(b, 38);
  put32(b, 40, 0x00000002);
  // Cut on a character boundary: receivers decode the name as UTF-8.
  std::size_t name_len = std::min(config_.source_name.size(), source_name_size - 1);
  // Backs off while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). Example: a
  // two-byte character at bytes 62..63 makes name_len 62 instead of 63.
  while (name_len < config_.source_name.size() && name_len > 0 &&
         (static_cast<std::uint8_t>(config_.source_name[name_len]) & 0xC0) == 0x80) {
    --name_len;
  }
  std::copy_n(config_.source_name.begin(), name_len, b.begin() + 44);
  b[108] = config_.priority;
  // A universe's first packet creates its map entry at 0. The uint8_t counter wraps from 255 to 0.
  std::uint8_t& seq = sequence_[universe];
  b[111] = seq++;
  b[112] = options;
  put16(b, 113, universe);
  put_flags_length(b, 115);
  b[117] = 0x02;
  b[118] = 0xA1;
  put16(b, 121, 0x0001);
  // The value count includes the start code: 170 pixels give 510 slots, so 511.
  put16(b, 123, static_cast<std::uint16_t>(slots + 1));
  std::size_t at = header_size;
  for (const Rgb& px : pixels) {
    b[at++] = px.r;
    b[at++] = px.g;
    b[at++] = px.b;
  }
  return {universe, std::move(b)};
}

}  // namespace vantro::hardware::e131
