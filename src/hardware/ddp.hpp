#pragma once
// Frames as DDP packets (UDP, port 4048 by default): pure encoding, no I/O.
//
// Wire facts: a 10-byte header
//   0  flags: version 1 (0x40), push (0x01) on the last packet of a frame
//   1  sequence number in the low 4 bits, 1..15 (0 would mean "unused")
//   2  data type: RGB, 8 bits a channel (0x0B)
//   3  destination: 1, the receiver's default output
//   4  data offset in bytes, 32-bit big-endian
//   8  data length in bytes, 16-bit big-endian
// followed by the pixel bytes r, g, b. A frame is split into packets of at
// most 480 pixels (1440 bytes), so every packet fits an Ethernet MTU.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hardware/frame.hpp"

namespace vantro::hardware::ddp {

inline constexpr std::uint16_t default_port = 4048;
inline constexpr std::size_t header_size = 10;
inline constexpr std::size_t max_pixels_per_packet = 480;

inline constexpr std::uint8_t flag_version1 = 0x40;
inline constexpr std::uint8_t flag_push = 0x01;
inline constexpr std::uint8_t type_rgb8 = 0x0B;
inline constexpr std::uint8_t destination_default = 0x01;

using Packet = std::vector<std::uint8_t>;

// Keeps the sequence number between frames; one encoder per destination.
// Not thread-safe: one owner.
class Encoder {
 public:
  // The packets of one frame, in order; the last carries the push flag. An
  // empty frame is one packet with no data and the push flag, so the
  // receiver still shows "nothing" at once.
  std::vector<Packet> encode(std::span<const Rgb> frame);

  // The sequence number the next packet gets (1..15).
  std::uint8_t next_sequence() const { return sequence_; }

 private:
  std::uint8_t sequence_ = 1;
};

}  // namespace vantro::hardware::ddp
