#pragma once
// Frames as E1.31 (streaming DMX over UDP) data packets: pure encoding, no I/O.
//
// Three RGB channels a pixel, 170 pixels (510 slots) a universe; a frame of
// more pixels spans consecutive universes from the start universe. Each
// universe has its own sequence number. The component identifier (CID) and
// the source name stay the same for the life of a source, so receivers can
// tell sources apart and merge them by priority.
//
// Wire facts (all multi-byte values big-endian), for s slots:
//   root layer   0  preamble size 0x0010, postamble size 0x0000
//                4  packet identifier "ASC-E1.17" padded with zeros to 12 bytes
//               16  flags (0x7) and length of the rest of the packet
//               18  vector 0x00000004 (data), 22 the 16-byte CID
//   framing     38  flags and length, 40 vector 0x00000002, 44 source name
//                   (64 bytes, zero-terminated), 108 priority, 109
//                   synchronisation address (0), 111 sequence, 112 options
//                   (0x40: stream terminated), 113 universe
//   DMP        115  flags and length, 117 vector 0x02, 118 address and data
//                   type 0xA1, 119 first address 0, 121 increment 1,
//                   123 value count s + 1, 125 start code 0, 126 the slots.
// Unicast, or multicast to 239.255.{universe high byte}.{universe low byte};
// UDP port 5568.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/frame.hpp"

namespace vantro::hardware::e131 {

inline constexpr std::uint16_t default_port = 5568;
inline constexpr std::size_t pixels_per_universe = 170;
inline constexpr std::size_t header_size = 126;
inline constexpr std::uint16_t min_universe = 1;
inline constexpr std::uint16_t max_universe = 63999;
inline constexpr std::uint8_t default_priority = 100;
inline constexpr std::uint8_t max_priority = 200;
inline constexpr std::uint8_t option_stream_terminated = 0x40;
inline constexpr std::size_t source_name_size = 64;

using Cid = std::array<std::uint8_t, 16>;

// A CID that is the same for the same seed on every run (so a receiver sees
// one source across restarts of the server), shaped as a random (version 4)
// UUID: a 128-bit hash of the seed with the version and variant bits set.
Cid stable_cid(std::string_view seed);

// The multicast group of a universe: 239.255.hi.lo.
std::array<std::uint8_t, 4> multicast_group(std::uint16_t universe);

// How many universes a frame of `pixels` pixels spans (at least 1).
std::size_t universes_for(std::size_t pixels);

struct Config {
  Cid cid{};
  std::string source_name;   // cut to 63 bytes on the wire
  std::uint16_t start_universe = 1;
  std::uint8_t priority = default_priority;
};

struct Packet {
  std::uint16_t universe = 0;
  std::vector<std::uint8_t> bytes;
};

// Keeps the per-universe sequence numbers; one encoder per source. Not
// thread-safe: one owner. The configuration is checked by the caller
// (universe range, priority, last universe within range).
class Encoder {
 public:
  explicit Encoder(Config config);

  // One packet a universe, in universe order. An empty frame still sends
  // the start universe, with no slots.
  std::vector<Packet> encode(std::span<const Rgb> frame);
  // The same packets with the stream-terminated option: what a source sends
  // (three times) when it stops, so receivers let go of it at once instead
  // of holding the last frame until their time-out.
  std::vector<Packet> terminate(std::span<const Rgb> frame);

  const Config& config() const { return config_; }

 private:
  std::vector<Packet> encode(std::span<const Rgb> frame, std::uint8_t options);
  Packet packet(std::uint16_t universe, std::span<const Rgb> pixels, std::uint8_t options);

  Config config_;
  std::map<std::uint16_t, std::uint8_t> sequence_;
};

}  // namespace vantro::hardware::e131
