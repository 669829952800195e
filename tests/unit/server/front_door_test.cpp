/*
 * Checks how sniff_protocol sorts a connection's first bytes: the whole HTTP/2 preface means
 * Http2, a prefix of it means NeedMore, an uppercase method means Http1, and anything else is
 * Unknown.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/front_door.hpp"

using vantro::net::Protocol;
using vantro::net::sniff_protocol;

TEST(FrontDoor, SniffsTheFirstBytesAtEveryLength) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Every proper prefix, including the empty one at n = 0, must wait for more bytes.
  for (std::size_t n = 0; n < preface.size(); ++n) {
    EXPECT_EQ(sniff_protocol(preface.substr(0, n)), Protocol::NeedMore) << n;
  }
  EXPECT_EQ(sniff_protocol(preface), Protocol::Http2);
  EXPECT_EQ(sniff_protocol(preface + "\x00\x00\x12\x04"), Protocol::Http2);
  EXPECT_EQ(sniff_protocol("POST /x HTTP/1.1\r\n"), Protocol::Http1);
  EXPECT_EQ(sniff_protocol("P"), Protocol::NeedMore);   // could still be either
  EXPECT_EQ(sniff_protocol("PO"), Protocol::Http1);
  EXPECT_EQ(sniff_protocol("OPTIONS / HTTP/1.1"), Protocol::Http1);
  EXPECT_EQ(sniff_protocol("PRI * HTTP/1.1"), Protocol::Http1);  // not the preface
  EXPECT_EQ(sniff_protocol(std::string("\x16\x03\x01", 3)), Protocol::Unknown);  // TLS hello
  EXPECT_EQ(sniff_protocol("get / HTTP/1.1"), Protocol::Unknown);
}
