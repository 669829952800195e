/*
 * Splits a frame into DDP packets of at most max_pixels_per_packet pixels each, writing each
 * header byte by byte. The encoder's sequence number advances once per packet, so consecutive
 * frames continue the same 1..15 cycle.
 */
#include "hardware/ddp.hpp"

#include <algorithm>

namespace vantro::hardware::ddp {

std::vector<Packet> Encoder::encode(std::span<const Rgb> frame) {
  std::vector<Packet> packets;
  std::size_t first = 0;
  // A do-while loop, so an empty frame still yields one packet: count is 0, last is true, and the
  // header carries the push flag with no data.
  do {
    const std::size_t count = std::min(max_pixels_per_packet, frame.size() - first);
    const bool last = first + count == frame.size();
    // Offset and length count bytes, three per pixel: the second packet of a 600-pixel frame has
    // offset 1440 and carries 120 pixels, or 360 bytes.
    const std::uint32_t offset = static_cast<std::uint32_t>(first * 3);
    const std::uint16_t length = static_cast<std::uint16_t>(count * 3);
    Packet p;
    p.reserve(header_size + length);
    p.push_back(static_cast<std::uint8_t>(flag_version1 | (last ? flag_push : 0)));
    p.push_back(sequence_);
    p.push_back(type_rgb8);
    p.push_back(destination_default);
    // The offset is written big-endian, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(offset >> shift));
    p.push_back(static_cast<std::uint8_t>(length >> 8));
    p.push_back(static_cast<std::uint8_t>(length));
    for (const Rgb& px : frame.subspan(first, count)) {
      p.push_back(px.r);
      p.push_back(px.g);
      p.push_back(px.b);
    }
    packets.push_back(std::move(p));
    // Wraps from 15 to 1, so 0 is never sent.
    sequence_ = sequence_ == 15 ? 1 : static_cast<std::uint8_t>(sequence_ + 1);
    first += count;
  } while (first < frame.size());
  return packets;
}

}  // namespace vantro::hardware::ddp
