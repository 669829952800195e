/*
 * Splits a frame into 170-pixel universes and builds one ArtDmx byte buffer for each. Every call
 * advances the sequence number of each universe it writes, so consecutive frames to one
 * destination must go through the same encoder.
 */
#include "hardware/artnet.hpp"

#include <algorithm>

namespace vantro::hardware::artnet {

std::vector<Packet> Encoder::encode(std::span<const Rgb> frame) {
  static constexpr std::uint8_t id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  std::vector<Packet> packets;
  // Ceiling division with a minimum of one: 400 pixels need 3 universes, and an empty frame still
  // yields one packet of two zero channels.
  const std::size_t n = std::max<std::size_t>(1, (frame.size() + pixels_per_universe - 1) / pixels_per_universe);
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t first = std::min(frame.size(), u * pixels_per_universe);
    const auto pixels = frame.subspan(first, std::min(pixels_per_universe, frame.size() - first));
    const auto universe = static_cast<std::uint16_t>(start_universe_ + u);
    std::size_t channels = pixels.size() * 3;
    // Example: 170 pixels give 510 channels, unchanged; 1 pixel gives 3, padded to 4; 0 pixels
    // give 2. The padding bytes stay zero from the vector's initial fill.
    channels = std::max<std::size_t>(2, channels + (channels % 2));
    std::vector<std::uint8_t> b(header_size + channels, 0);
    std::copy(std::begin(id), std::end(id), b.begin());
    b[8] = 0x00;
    b[9] = 0x50;
    b[10] = 0x00;
    b[11] = 14;
    std::uint8_t& seq = sequence_[universe];
    // A universe's first packet gets 1 because the map value starts at 0; after 255 the count
    // wraps to 1, skipping 0.
    seq = seq == 255 ? 1 : static_cast<std::uint8_t>(seq + 1);
    b[12] = seq;
    b[14] = static_cast<std::uint8_t>(universe);
    b[15] = static_cast<std::uint8_t>((universe >> 8) & 0x7F);
    b[16] = static_cast<std::uint8_t>(channels >> 8);
    b[17] = static_cast<std::uint8_t>(channels);
    std::size_t at = header_size;
    for (const Rgb& px : pixels) {
      b[at++] = px.r;
      b[at++] = px.g;
      b[at++] = px.b;
    }
    packets.push_back({universe, std::move(b)});
  }
  return packets;
}

}  // namespace vantro::hardware::artnet
