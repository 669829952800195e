// The firmware's link state machine, run on the host: exchanges as tables of
// bytes, the refusals that keep a device from wedging, the stall rule, and
// the host's own encoder and echo checks talking to it.
#include "led_link.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hardware/led_protocol.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ledlink::LedLink;

// A board like the shipped one: pins 2..19, at most 4 strips (small, so
// the tables can reach it), 300 LEDs a strip, 500 in all.
constexpr ledlink::BoardLimits kBoard{0x000FFFFCu, 4, 300, 500};

struct Outcome {
  Bytes reply;
  std::vector<ledlink::Action> actions;  // every action other than kNone, in order
};

Outcome feed(LedLink& link, const Bytes& in, std::uint32_t now_ms = 0) {
  Outcome out;
  for (const std::uint8_t b : in) {
    ledlink::Reply r{};
    const auto a = link.receive(b, now_ms, r);
    if (a != ledlink::kNone) out.actions.push_back(a);
    out.reply.insert(out.reply.end(), r.bytes, r.bytes + r.size);
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)};
}

constexpr std::uint8_t kReady = 0x01, kInit = 0x02, kData = 0x03, kAck = 0x04, kError = 0x05;

struct Case {
  const char* name;
  Bytes in;
  Bytes reply;
  std::vector<ledlink::Action> actions;
  bool configured_after;
};

TEST(LedLink, ExchangesAsTables) {
  using ledlink::kApplyStrips;
  using ledlink::kShowColor;
  const Bytes one_strip = cat({{kInit}, i32(1), {6}, i32(60)});
  const Bytes one_strip_answer = cat({i32(1), {6}, i32(60), {kAck}});
  const std::vector<Case> cases = {
      {"handshake", {0x00}, {kReady}, {}, false},
      {"handshake twice", {0x00, 0x00}, {kReady, kReady}, {}, false},
      {"one strip, then a colour", cat({one_strip, {kData, 0xFF, 0x80, 0x00}}),
       cat({one_strip_answer, {kAck}}), {kApplyStrips, kShowColor}, true},
      {"negative pin sent as FF is not drivable: echoed, refused at the end",
       cat({{kInit}, i32(1), {0xFF}, i32(60)}), cat({i32(1), {0xFF}, i32(60), {kError}}), {}, false},
      {"two strips", cat({{kInit}, i32(2), {6}, i32(60), {19}, i32(1)}),
       cat({i32(2), {6}, i32(60), {19}, i32(1), {kAck}}), {kApplyStrips}, true},
      {"no strips: echo and ACK; colours are acknowledged",
       cat({{kInit}, i32(0), {kData, 1, 2, 3}}), cat({i32(0), {kAck}, {kAck}}), {kApplyStrips, kShowColor}, true},
      {"colour before any configuration: the whole frame is read, then ERROR",
       {kData, 0x00, 0x01, 0x02, 0x00}, {kError, kReady}, {}, false},
      {"unknown codes and device codes from the host are ignored", {0x01, 0x04, 0x05, 0x06, 0x7F, 0xFF}, {}, {},
       false},
      {"strip count above capacity: capacity instead of the echo, ERROR, ready for the next instruction",
       cat({{kInit}, i32(5), {0x00}}), cat({i32(4), {kError}, {kReady}}), {}, false},
      {"a huge strip count is not followed", cat({{kInit}, i32(0x7FFFFFFF), {0x00}}),
       cat({i32(4), {kError}, {kReady}}), {}, false},
      {"negative strip count", cat({{kInit}, i32(-1), {0x00}}), cat({i32(4), {kError}, {kReady}}), {}, false},
      {"serial pins 0 and 1 cannot drive a strip", cat({{kInit}, i32(2), {0}, i32(10), {1}, i32(10)}),
       cat({i32(2), {0}, i32(10), {1}, i32(10), {kError}}), {}, false},
      {"pin past the board", cat({{kInit}, i32(1), {20}, i32(10)}), cat({i32(1), {20}, i32(10), {kError}}), {},
       false},
      {"a pin used twice", cat({{kInit}, i32(2), {6}, i32(10), {6}, i32(10)}),
       cat({i32(2), {6}, i32(10), {6}, i32(10), {kError}}), {}, false},
      {"too many LEDs on one strip", cat({{kInit}, i32(1), {6}, i32(301)}), cat({i32(1), {6}, i32(301), {kError}}),
       {}, false},
      {"negative LED count", cat({{kInit}, i32(1), {6}, i32(-60)}), cat({i32(1), {6}, i32(-60), {kError}}), {},
       false},
      {"too many LEDs in all", cat({{kInit}, i32(2), {6}, i32(300), {7}, i32(201)}),
       cat({i32(2), {6}, i32(300), {7}, i32(201), {kError}}), {}, false},
      {"a refused configuration refuses colours", cat({{kInit}, i32(1), {1}, i32(10), {kData, 9, 9, 9}}),
       cat({i32(1), {1}, i32(10), {kError}, {kError}}), {}, false},
      {"a refusal does not stick: the next configuration is taken",
       cat({{kInit}, i32(1), {1}, i32(10), one_strip}), cat({i32(1), {1}, i32(10), {kError}, one_strip_answer}),
       {kApplyStrips}, true},
      {"a new configuration replaces the one in force at once",
       cat({one_strip, {kInit}, i32(1), {1}, i32(10), {kData, 1, 2, 3}}),
       cat({one_strip_answer, i32(1), {1}, i32(10), {kError}, {kError}}), {kApplyStrips}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedLink link(kBoard);
    const Outcome got = feed(link, c.in);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.actions, c.actions);
    EXPECT_EQ(link.configured(), c.configured_after);
    EXPECT_FALSE(link.in_exchange());
  }
}

TEST(LedLink, KeepsTheConfigurationAndColourItWasGiven) {
  LedLink link(kBoard);
  feed(link, cat({{kInit}, i32(3), {6}, i32(60), {19}, i32(1), {2}, i32(0)}));
  ASSERT_TRUE(link.configured());
  ASSERT_EQ(link.strip_count(), 3);
  EXPECT_EQ(link.strip(0).pin, 6);
  EXPECT_EQ(link.strip(0).leds, 60);
  EXPECT_EQ(link.strip(1).pin, 19);
  EXPECT_EQ(link.strip(1).leds, 1);
  EXPECT_EQ(link.strip(2).pin, 2);
  EXPECT_EQ(link.strip(2).leds, 0);
  feed(link, {kData, 0xFF, 0x80, 0x00});
  EXPECT_EQ(link.color().c0, 0xFF);
  EXPECT_EQ(link.color().c1, 0x80);
  EXPECT_EQ(link.color().c2, 0x00);
}

TEST(LedLink, BytesAtTheLimitsAreAccepted) {
  LedLink link(kBoard);
  // Four strips (the capacity), the highest pin, 500 LEDs in all.
  const Outcome got = feed(link, cat({{kInit}, i32(4), {2}, i32(300), {3}, i32(100), {18}, i32(99), {19}, i32(1)}));
  EXPECT_EQ(got.reply.back(), kAck);
  EXPECT_TRUE(link.configured());
}

TEST(LedLink, AnExchangeLeftUnfinishedIsDroppedWithError) {
  const Bytes one_strip = cat({{kInit}, i32(1), {6}, i32(60)});
  // Every point where the host can stop part-way: after each byte of the
  // configuration (but the last) and of a colour frame.
  for (std::size_t cut = 1; cut < one_strip.size(); ++cut) {
    SCOPED_TRACE("configuration cut after " + std::to_string(cut) + " bytes");
    LedLink link(kBoard);
    feed(link, Bytes(one_strip.begin(), one_strip.begin() + static_cast<long>(cut)), 100);
    ASSERT_TRUE(link.in_exchange());
    ledlink::Reply r{};
    link.idle(100 + ledlink::kStallMillis - 1, r);
    EXPECT_EQ(r.size, 0);
    link.idle(100 + ledlink::kStallMillis, r);
    ASSERT_EQ(r.size, 1);
    EXPECT_EQ(r.bytes[0], kError);
    EXPECT_FALSE(link.configured());
    link.idle(100 + 5 * ledlink::kStallMillis, r);
    EXPECT_EQ(r.size, 0) << "ERROR is sent once";
    // The next byte is an instruction again.
    EXPECT_EQ(feed(link, {0x00}).reply, Bytes{kReady});
    EXPECT_EQ(feed(link, one_strip).reply, cat({i32(1), {6}, i32(60), {kAck}}));
  }
  for (std::size_t cut = 1; cut < 4; ++cut) {
    SCOPED_TRACE("colour frame cut after " + std::to_string(cut) + " bytes");
    LedLink link(kBoard);
    feed(link, one_strip);
    const Bytes frame{kData, 1, 2, 3};
    feed(link, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)), 0xFFFFFF00u);
    ledlink::Reply r{};
    // The millisecond counter wraps during the wait.
    link.idle(0xFFFFFF00u + ledlink::kStallMillis, r);
    ASSERT_EQ(r.size, 1);
    EXPECT_EQ(r.bytes[0], kError);
    // A dropped frame leaves the configuration in force.
    EXPECT_TRUE(link.configured());
    EXPECT_EQ(feed(link, frame).reply, Bytes{kAck});
  }
}

TEST(LedLink, SlowButSteadyHostIsNotCutOff) {
  // Each byte resets the wait: a host that pauses just under the limit
  // between every byte still completes its exchanges.
  LedLink link(kBoard);
  const Bytes in = cat({{kInit}, i32(1), {6}, i32(60), {kData, 7, 8, 9}});
  Bytes reply;
  std::uint32_t now = 0;
  for (const std::uint8_t b : in) {
    ledlink::Reply r{};
    link.idle(now, r);
    EXPECT_EQ(r.size, 0);
    link.receive(b, now, r);
    reply.insert(reply.end(), r.bytes, r.bytes + r.size);
    now += ledlink::kStallMillis - 1;
  }
  EXPECT_EQ(reply, cat({i32(1), {6}, i32(60), {kAck}, {kAck}}));
  EXPECT_EQ(link.color().c2, 9);
}

// Whatever arrives (line noise, a host restarted mid-frame, a host speaking
// another version), the link never answers more than it may, and one stall
// later it takes a good configuration and colour again: it cannot be wedged.
TEST(LedLink, NoByteStreamWedgesIt) {
  std::mt19937 rng(20261213);
  const Bytes good = cat({{kInit}, i32(1), {6}, i32(60)});
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LedLink link(kBoard);
    std::uint32_t now = rng();
    const int length = static_cast<int>(rng() % 64);
    for (int i = 0; i < length; ++i) {
      // Mostly instruction codes and small values, so that exchanges start
      // and run on, with pauses now and then.
      const std::uint32_t pick = rng() % 8;
      const std::uint8_t b = pick < 4 ? static_cast<std::uint8_t>(pick) : static_cast<std::uint8_t>(rng());
      ledlink::Reply r{};
      link.receive(b, now, r);
      ASSERT_LE(r.size, sizeof r.bytes);
      now += rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 2000) : 0;
      link.idle(now, r);
      ASSERT_LE(r.size, 1);
    }
    ledlink::Reply r{};
    link.idle(now + ledlink::kStallMillis, r);
    ASSERT_FALSE(link.in_exchange());
    now += ledlink::kStallMillis;
    ASSERT_EQ(feed(link, {0x00}, now).reply, Bytes{kReady});
    ASSERT_EQ(feed(link, good, now).reply, cat({i32(1), {6}, i32(60), {kAck}}));
    ASSERT_EQ(feed(link, {kData, 1, 2, 3}, now).reply, Bytes{kAck});
  }
}

// The host's own configuration plan and echo checks against the firmware:
// every echo passes and the exchange ends with ACK, or it ends at the
// device's refusal, never wedged part-way.
TEST(LedLink, TalksToTheHostEncoder) {
  namespace hw = vantro::hardware;
  struct HostCase {
    const char* name;
    std::vector<hw::LightStrip> strips;
    bool accepted;
    bool echo_mismatch;
  };
  const std::vector<HostCase> cases = {
      {"one strip", {{6, 60}}, true, false},
      {"four strips at the limits", {{2, 300}, {3, 100}, {18, 99}, {19, 1}}, true, false},
      {"pin the board cannot drive", {{13, 10}, {0, 10}}, false, false},
      {"LED count the board cannot hold", {{6, 1000}}, false, false},
      {"more strips than the board holds", {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, false, true},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    LedLink link(kBoard);
    hw::Lights lights{"/dev/null", c.strips};
    bool mismatch = false;
    Bytes after;  // what the device sent once the echoes were done
    for (const hw::ConfigStep& step : hw::configuration_plan(lights)) {
      ASSERT_NE(step.kind, hw::ConfigStep::Kind::Fail);
      if (step.kind == hw::ConfigStep::Kind::AwaitAck) break;
      const Bytes reply = feed(link, step.send).reply;
      const std::size_t n = step.echo_size();
      ASSERT_GE(reply.size(), n);
      if (hw::check_echo(step, {reply.data(), n})) {
        mismatch = true;
        after.assign(reply.begin() + static_cast<long>(n), reply.end());
        break;
      }
      after.assign(reply.begin() + static_cast<long>(n), reply.end());
    }
    EXPECT_EQ(mismatch, c.echo_mismatch);
    EXPECT_EQ(after, Bytes{c.accepted ? kAck : kError});
    EXPECT_EQ(link.configured(), c.accepted);
    EXPECT_FALSE(link.in_exchange());

    // The host's colour frames are then acknowledged, or refused with ERROR,
    // which the host reports while waiting for ACK.
    const auto frame = hw::encode_color_frame({255, 128, 0});
    const Bytes reply = feed(link, Bytes(frame.begin(), frame.end())).reply;
    const auto scan = hw::AckScanner{}.feed(reply);
    EXPECT_EQ(scan.acked, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(scan.reported, std::vector<hw::Instruction>{hw::Instruction::ERROR});
    }
  }
}

}  // namespace
