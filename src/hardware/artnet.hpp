#pragma once
// Frames as Art-Net DMX packets (ArtDmx, UDP port 6454): pure encoding, no I/O.
//
// Three channels a pixel, 170 pixels (510 channels) a universe; a frame of
// more pixels spans consecutive universes (15-bit port addresses) from the
// start universe. Each universe has its own sequence number, 1..255 (0 would
// turn the receiver's reordering off).
//
// Wire facts, 18 header bytes then the channels:
//   0  "Art-Net" and a zero byte
//   8  operation code 0x5000, little-endian (00 50)
//  10  protocol version 14, big-endian (00 0E)
//  12  sequence, 13 physical input (0)
//  14  port address low byte (sub-net and universe), 15 its high 7 bits (net)
//  16  channel count, big-endian, even, 2..512
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "hardware/frame.hpp"

namespace vantro::hardware::artnet {

inline constexpr std::uint16_t default_port = 6454;
inline constexpr std::size_t pixels_per_universe = 170;
inline constexpr std::size_t header_size = 18;
inline constexpr std::uint16_t max_universe = 0x7FFF;

struct Packet {
  std::uint16_t universe = 0;
  std::vector<std::uint8_t> bytes;
};

// Keeps the per-universe sequence numbers; one encoder per destination. Not
// thread-safe: one owner. The caller checks that the last universe a frame
// needs is at most max_universe.
class Encoder {
 public:
  explicit Encoder(std::uint16_t start_universe) : start_universe_(start_universe) {}

  // One packet a universe, in universe order. The channel count is padded to
  // an even number (with a zero) and is at least 2, as receivers require.
  std::vector<Packet> encode(std::span<const Rgb> frame);

 private:
  std::uint16_t start_universe_;
  std::map<std::uint16_t, std::uint8_t> sequence_;
};

}  // namespace vantro::hardware::artnet
