// Network LED packets as bytes: DDP, E1.31 and Art-Net headers, how frames
// split into packets or universes, sequence numbers and the options a
// receiver acts on.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hardware/artnet.hpp"
#include "hardware/ddp.hpp"
#include "hardware/e131.hpp"

namespace vantro::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixel i gets (i, i >> 8, 0x5A ^ i): every byte of a large frame is
// traceable to its pixel.
Frame ramp(std::size_t n) {
  // Pixel 300 (0x12C), for example, becomes (0x2C, 0x01, 0x76): the casts keep the low byte of i,
  // of i >> 8 and of 0x5A ^ i.
  Frame f(n);
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(0x5A ^ i)};
  }
  return f;
}

// Flattens pixels in r, g, b order, which is the order every encoder below must put on the wire.
Bytes rgb_bytes(std::span<const Rgb> pixels) {
  Bytes b;
  for (const Rgb& p : pixels) b.insert(b.end(), {p.r, p.g, p.b});
  return b;
}

// Reads n bytes starting at offset at as one big-endian number, for n up to 4; for example, bytes
// 0x00, 0x06 give 6.
std::uint32_t be(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// ---- DDP --------------------------------------------------------------------

TEST(Ddp, TwoPixelsExactBytes) {
  ddp::Encoder enc;
  const Frame f = {{0xFF, 0x80, 0x00}, {0x01, 0x02, 0x03}};
  const auto packets = enc.encode(f);
  ASSERT_EQ(packets.size(), 1u);
  // Ten header bytes come first, then the six data bytes. The header holds flags with push (0x41,
  // since this is the last packet), sequence 1, byte offset 0 in bytes 4 to 7, and data length 6 =
  // 2 pixels * 3 in bytes 8 and 9.
  const Bytes expected = {0x41, 0x01, 0x0B, 0x01, 0, 0, 0, 0, 0x00, 0x06,
                          0xFF, 0x80, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(packets[0], expected);
}

TEST(Ddp, FramesSplitIntoPacketsOfAtMost480Pixels) {
  struct Case {
    std::size_t pixels;
    std::vector<std::size_t> packet_pixels;
  };
  // A packet holds at most 480 pixels (1440 bytes). An empty frame still gives one empty packet,
  // and 1000 pixels split into 480, 480 and 40.
  const std::vector<Case> table = {
      {0, {0}},     {1, {1}},          {479, {479}},          {480, {480}},
      {481, {480, 1}}, {960, {480, 480}}, {1000, {480, 480, 40}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.pixels);
    ddp::Encoder enc;
    const Frame f = ramp(c.pixels);
    const auto packets = enc.encode(f);
    ASSERT_EQ(packets.size(), c.packet_pixels.size());
    std::size_t offset_pixels = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      const bool last = i + 1 == packets.size();
      // Each packet is exactly the header plus its own pixels, with no padding.
      ASSERT_EQ(p.size(), ddp::header_size + 3 * c.packet_pixels[i]);
      EXPECT_EQ(p[0], last ? 0x41 : 0x40) << "push only on the last packet";
      EXPECT_EQ(p[1], i + 1) << "sequence";
      EXPECT_EQ(p[2], 0x0B);
      EXPECT_EQ(p[3], 0x01);
      // The offset counts bytes, so the second packet of a 1000-pixel frame starts at 3 * 480 =
      // 1440.
      EXPECT_EQ(be(p, 4, 4), 3 * offset_pixels) << "byte offset";
      EXPECT_EQ(be(p, 8, 2), 3 * c.packet_pixels[i]) << "data length";
      const Bytes data(p.begin() + ddp::header_size, p.end());
      EXPECT_EQ(data, rgb_bytes(std::span(f).subspan(offset_pixels, c.packet_pixels[i])));
      offset_pixels += c.packet_pixels[i];
    }
    // Together the packets cover the frame exactly once, with no gap and no overlap.
    EXPECT_EQ(offset_pixels, c.pixels);
  }
}

// The sequence carries on across frames rather than restarting, running 1 to 15 and then back to
// 1, never 0: of the 24 packets, the 15th is 15 and the 16th is 1.
TEST(Ddp, SequenceRunsOneToFifteenAcrossFrames) {
  ddp::Encoder enc;
  std::vector<int> seen;
  for (int frame = 0; frame < 8; ++frame) {
    for (const auto& p : enc.encode(ramp(1000))) seen.push_back(p[1]);  // 3 packets a frame
  }
  ASSERT_EQ(seen.size(), 24u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i % 15) + 1) << i;
}

// ---- E1.31 ------------------------------------------------------------------

e131::Config config(std::uint16_t start = 1) {
  // CID bytes 0xA0 to 0xAF make the CID easy to spot in the expected bytes.
  e131::Config c;
  for (std::uint8_t i = 0; i < 16; ++i) c.cid[i] = static_cast<std::uint8_t>(0xA0 + i);
  c.source_name = "vantro";
  c.start_universe = start;
  c.priority = 100;
  return c;
}

TEST(E131, OnePixelExactBytes) {
  e131::Encoder enc(config(7));
  const Frame f = {{0x11, 0x22, 0x33}};
  const auto packets = enc.encode(f);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].universe, 7);
  // One pixel makes a 129-byte packet, 126 bytes of header and 3 of data. Each length field counts
  // from its own offset to the end, hence 129 - 16, 129 - 38 and 129 - 115.
  Bytes expected = {
      0x00, 0x10, 0x00, 0x00,                                      // preamble, postamble
      'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0,        // identifier
      0x70, 129 - 16,                                              // root flags, length
      0x00, 0x00, 0x00, 0x04,                                      // root vector
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,              // CID
      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
      0x70, 129 - 38,                                              // framing flags, length
      0x00, 0x00, 0x00, 0x02,                                      // framing vector
  };
  const Bytes name = {'v', 'a', 'n', 't', 'r', 'o'};
  expected.insert(expected.end(), name.begin(), name.end());
  // The source name field runs from byte 44 to byte 107: 64 bytes, padded with zeros.
  expected.resize(108, 0);                                         // name padding
  const Bytes tail = {
      100,                                                         // priority
      0x00, 0x00,                                                  // sync address
      0x00,                                                        // sequence
      0x00,                                                        // options
      0x00, 0x07,                                                  // universe
      0x70, 129 - 115,                                             // DMP flags, length
      0x02, 0xA1, 0x00, 0x00, 0x00, 0x01,                          // vector, types, address, increment
      0x00, 0x04,                                                  // value count: start code + 3
      0x00,                                                        // start code
      0x11, 0x22, 0x33,
  };
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(packets[0].bytes, expected);
}

TEST(E131, FramesSpanConsecutiveUniverses) {
  struct Case {
    std::size_t pixels;
    std::uint16_t start;
    std::vector<std::pair<std::uint16_t, std::size_t>> universe_pixels;
  };
  // A universe holds 170 pixels (510 channels). An empty frame still sends one empty packet, and
  // universes count up from the configured start.
  const std::vector<Case> table = {
      {0, 1, {{1, 0}}},
      {170, 1, {{1, 170}}},
      {171, 1, {{1, 170}, {2, 1}}},
      {300, 5, {{5, 170}, {6, 130}}},
      {510, 256, {{256, 170}, {257, 170}, {258, 170}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.pixels);
    e131::Encoder enc(config(c.start));
    const Frame f = ramp(c.pixels);
    const auto packets = enc.encode(f);
    ASSERT_EQ(packets.size(), c.universe_pixels.size());
    EXPECT_EQ(e131::universes_for(c.pixels), c.universe_pixels.size());
    std::size_t first = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& [universe, n] = c.universe_pixels[i];
      const Bytes& b = packets[i].bytes;
      EXPECT_EQ(packets[i].universe, universe);
      ASSERT_EQ(b.size(), e131::header_size + 3 * n);
      // The universe sits at byte 113. Each flags-and-length field is 0x7000 plus the bytes from
      // its offset to the end. The count at byte 123 includes the start code, so it is 3n + 1, and
      // pixels start at byte 126.
      EXPECT_EQ(be(b, 113, 2), universe);
      EXPECT_EQ(be(b, 16, 2), 0x7000u | (b.size() - 16));
      EXPECT_EQ(be(b, 38, 2), 0x7000u | (b.size() - 38));
      EXPECT_EQ(be(b, 115, 2), 0x7000u | (b.size() - 115));
      EXPECT_EQ(be(b, 123, 2), 3 * n + 1);
      EXPECT_EQ(Bytes(b.begin() + 126, b.end()), rgb_bytes(std::span(f).subspan(first, n)));
      first += n;
    }
  }
}

// Trace: the first frame gives universe 1 sequence 0. Three two-universe frames take universe 1 to
// 3 and universe 2 to 2. The checked frame then gives 4 and 3. The sequence is byte 111 and the
// options are byte 112.
TEST(E131, SequencePerUniverseWrapsAndTerminationSetsTheOption) {
  e131::Encoder enc(config(1));
  // A frame of one universe, then frames of two: universe 2 starts at 0
  // while universe 1 goes on.
  enc.encode(ramp(10));
  for (int i = 0; i < 3; ++i) enc.encode(ramp(200));
  const auto p = enc.encode(ramp(200));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].bytes[111], 4);
  EXPECT_EQ(p[1].bytes[111], 3);
  EXPECT_EQ(p[0].bytes[112], 0x00);

  // Terminating sends the same universes with option 0x40 and uses the next sequence number, which
  // is 5 for universe 1.
  const auto t = enc.terminate(ramp(200));
  EXPECT_EQ(t[0].bytes[112], 0x40);
  EXPECT_EQ(t[1].bytes[112], 0x40);
  EXPECT_EQ(t[0].bytes[111], 5) << "termination packets are numbered like the rest";

  e131::Encoder wrap(config(1));
  std::vector<int> seq;
  // With one universe, 258 frames show that the sequence is eight bits and wraps from 255 to 0;
  // unlike Art-Net, 0 is sent.
  for (int i = 0; i < 258; ++i) seq.push_back(wrap.encode(ramp(1))[0].bytes[111]);
  EXPECT_EQ(seq[255], 255);
  EXPECT_EQ(seq[256], 0);
  EXPECT_EQ(seq[257], 1);
}

TEST(E131, SourceNameIsCutToSixtyThreeBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string on_wire;
  };
  const std::string a63(63, 'a');
  const std::string a62(62, 'a');
  // Names longer than 63 bytes are cut. A two-byte character that would run past byte 62 is
  // dropped whole, so no half character reaches the wire, while shorter UTF-8 names pass
  // unchanged.
  const std::vector<Case> table = {
      {"", ""},
      {a63, a63},
      {a63 + "b", a63},
      {a62 + "\xC3\xA9", a62},            // é would need bytes 62 and 63
      {"lights \xC3\xA9t\xC3\xA9", "lights \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : table) {
    auto cfg = config();
    cfg.source_name = c.name;
    e131::Encoder enc(cfg);
    const Bytes b = enc.encode(ramp(1))[0].bytes;
    // The 64-byte field is read only up to its first zero.
    const std::string field(b.begin() + 44, b.begin() + 108);
    EXPECT_EQ(std::string(field.c_str()), c.on_wire) << c.name;
    EXPECT_EQ(b[107], 0) << "always zero-terminated";
  }
}

TEST(E131, MulticastGroupsAndStableCids) {
  const std::vector<std::pair<std::uint16_t, std::array<std::uint8_t, 4>>> groups = {
      {1, {239, 255, 0, 1}}, {255, {239, 255, 0, 255}}, {256, {239, 255, 1, 0}},
      {63999, {239, 255, 249, 255}}};
  // Each group is 239.255 followed by the universe's high and low bytes: 256 gives 1, 0, and 63999
  // (0xF9FF) gives 249, 255.
  for (const auto& [u, g] : groups) EXPECT_EQ(e131::multicast_group(u), g) << u;

  // Equal seeds give equal CIDs.
  EXPECT_EQ(e131::stable_cid("host:5568/1"), e131::stable_cid("host:5568/1"));
  std::set<e131::Cid> distinct;
  // Two NUL bytes must not give the same CID as the empty seed, so the seed's full length matters,
  // not only the text before a NUL.
  const std::vector<std::string> seeds = {"", "a", "b", "host:5568/1", "host:5568/2", std::string(2, '\0')};
  for (const auto& seed : seeds) {
    const auto cid = e131::stable_cid(seed);
    // Every CID carries the version nibble 4 in byte 6 and the variant bits 10 in byte 8.
    EXPECT_EQ(cid[6] >> 4, 4) << "version 4";
    EXPECT_EQ(cid[8] >> 6, 2) << "RFC 4122 variant";
    distinct.insert(cid);
  }
  // All six seeds give distinct CIDs.
  EXPECT_EQ(distinct.size(), seeds.size());
}

// ---- Art-Net ----------------------------------------------------------------

TEST(ArtNet, OnePixelExactBytes) {
  artnet::Encoder enc(0x1234);
  const Frame f = {{0x11, 0x22, 0x33}};
  const auto packets = enc.encode(f);
  ASSERT_EQ(packets.size(), 1u);
  // The port address 0x1234 is written low byte first, 0x34 then 0x12, while the data length is
  // big-endian; three channels are padded to an even four.
  const Bytes expected = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 14,
                          0x01,        // sequence
                          0x00,        // physical
                          0x34, 0x12,  // port address: sub-net/universe, net
                          0x00, 0x04,  // three channels padded to four
                          0x11, 0x22, 0x33, 0x00};
  EXPECT_EQ(packets[0].bytes, expected);
}

TEST(ArtNet, UniversesChannelCountsAndSequence) {
  struct Case {
    std::size_t pixels;
    std::vector<std::size_t> channels;
  };
  // The channel count is three per pixel, rounded up to an even number and never below 2: an empty
  // frame gives 2, and 171 pixels give 510 and then 3 padded to 4.
  const std::vector<Case> table = {
      {0, {2}}, {2, {6}}, {170, {510}}, {171, {510, 4}}, {340, {510, 510}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.pixels);
    artnet::Encoder enc(3);
    const Frame f = ramp(c.pixels);
    const auto packets = enc.encode(f);
    ASSERT_EQ(packets.size(), c.channels.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& b = packets[i].bytes;
      // Each further universe adds 1 to the starting port address, whose low byte is byte 14.
      EXPECT_EQ(packets[i].universe, 3 + i);
      EXPECT_EQ(b[14], 3 + i);
      EXPECT_EQ(be(b, 16, 2), c.channels[i]);
      ASSERT_EQ(b.size(), artnet::header_size + c.channels[i]);
      const std::size_t first = i * 170;
      // The min calls keep first and n in range when the frame is shorter than first, as with 0
      // pixels.
      const std::size_t n = std::min<std::size_t>(170, c.pixels - std::min(c.pixels, first));
      const Bytes px = rgb_bytes(std::span(f).subspan(std::min(first, f.size()), n));
      // Only the pixel bytes are compared, so the padding byte goes unchecked.
      EXPECT_TRUE(std::equal(px.begin(), px.end(), b.begin() + artnet::header_size));
    }
  }
  artnet::Encoder enc(0);
  std::vector<int> seq;
  // The Art-Net sequence starts at 1, climbs to 255 on the 255th frame and then returns to 1.
  for (int i = 0; i < 257; ++i) seq.push_back(enc.encode(ramp(1))[0].bytes[12]);
  EXPECT_EQ(seq[0], 1);
  EXPECT_EQ(seq[254], 255);
  EXPECT_EQ(seq[255], 1) << "0 is never sent: it turns reordering off";
}

}  // namespace
}  // namespace vantro::hardware
