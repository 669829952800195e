/*
 * Covers several behaviours of descriptor and id messages: their text forms, equality and hashing
 * of analyzer descriptors that have an optional input, and exact protobuf wire bytes for a few
 * messages. It also checks that unknown fields are skipped and malformed input is rejected when
 * parsing, and how set_status keeps connected_since.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "audio_analysis.pb.h"
#include "core/descriptors.hpp"
#include "core/instance_info.hpp"
#include "remote.pb.h"

using namespace vantro;
namespace pg = proto::grpc;
namespace pa = proto::audio::analysis;

namespace {
// The arguments are backend, device and host, in that order.
pg::AudioInputDescriptor input(std::string b, std::string d, std::string h) {
  pg::AudioInputDescriptor v;
  v.set_backend(b);
  v.set_device(d);
  v.set_host(h);
  return v;
}
std::string bytes(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }
}  // namespace

TEST(TextForms, Table) {
  pg::AudioAnalyzerDescriptor no_input;
  no_input.set_name("spectral");
  pg::AudioAnalyzerDescriptor with_input;
  with_input.set_name("bpm");
  *with_input.mutable_input() = input("native", "default", "ALSA");
  pg::AudioOutputDescriptor out;
  out.set_backend("native");
  out.set_device("hw:1");
  out.set_host("ALSA");
  *out.mutable_input() = input("a\"b\\c", "t\tr\rn\n", "\x01\x7f\xc2\x85\xc3\xa9");

  // The input text form lists backend, host, device. With b = x, d = y and h = z it gives
  // "[INPUT,x,z,y]".
  EXPECT_EQ(to_text(input("x", "y", "z")), "[INPUT,x,z,y]");
  EXPECT_EQ(to_text(no_input), "(None -> [ANALYZER,spectral])");
  EXPECT_EQ(to_text(with_input),
            "(Some(AudioInputDescriptor { backend: \"native\", device: \"default\", host: \"ALSA\" })"
            " -> [ANALYZER,bpm])");
  // Inside Some(...), quotes, backslashes and control characters are escaped, while the trailing
  // UTF-8 character stays as raw bytes.
  EXPECT_EQ(to_text(out),
            "(Some(AudioInputDescriptor { backend: \"a\\\"b\\\\c\", device: \"t\\tr\\rn\\n\", host: "
            "\"\\u{1}\\u{7f}\\u{85}\xc3\xa9\" }) -> [OUTPUT,native,ALSA,hw:1])");
  EXPECT_EQ(to_text(make_instance_id("007")), "\"007\"");
  // Unlike the descriptor fields, the session token's inner quote is not escaped.
  EXPECT_EQ(to_text(make_session_token("ab\"c")), "\"ab\"c\"");
}

TEST(Descriptors, EqualityAndHashCoverOptionalInput) {
  pg::AudioAnalyzerDescriptor a, b;
  a.set_name("spectral");
  b.set_name("spectral");
  EXPECT_EQ(a, b);
  *b.mutable_input() = pg::AudioInputDescriptor();  // present but empty differs from absent
  EXPECT_FALSE(a == b);
  *a.mutable_input() = pg::AudioInputDescriptor();
  EXPECT_EQ(a, b);
  // The hash agrees with equality, so b finds a's entry.
  std::unordered_map<pg::AudioAnalyzerDescriptor, int> m;
  m[a] = 1;
  EXPECT_EQ(m.count(b), 1u);
  // Ids compare as strings, so "7" and "007" differ.
  EXPECT_FALSE(make_instance_id("7") == make_instance_id("007"));
}

TEST(Encoding, WireBytesOfTheSchema) {
  pg::ViewerUpdate empty;
  // proto3 writes no default values, so an empty message serializes to zero bytes.
  EXPECT_EQ(bytes(empty), "");
  pg::ViewerUpdate hb;
  // A set submessage is written even when all its fields are default.
  hb.mutable_heartbeat()->set_seq(0);
  EXPECT_EQ(bytes(hb), std::string("\x0a\x00", 2));

  pg::InstanceInfo info;
  info.set_status(pg::CONNECTED);
  // CONNECTED serializes to nothing, so it is the enum's zero value.
  EXPECT_EQ(bytes(info), "");
  info.set_status(pg::NOT_CONNECTED);
  EXPECT_EQ(bytes(info), std::string("\x58\x01", 2));

  pa::AudioAnalysisResult bpm;
  bpm.mutable_bpm()->set_bpm(0.0f);
  EXPECT_EQ(bytes(bpm), std::string("\xaa\x06\x00", 3));
  pa::AudioAnalysisResult spectral;
  auto* s = spectral.mutable_spectral();
  // 24 floats of 4 bytes each make the 96 bytes checked below.
  for (int i = 0; i < 24; ++i) s->add_bands(1.0f);
  std::string sb = bytes(spectral);
  EXPECT_EQ(sb.substr(0, 2), "\xa2\x06");
  auto inner = bytes(*s);
  EXPECT_EQ(inner.substr(0, 2), std::string("\x52\x60", 2));  // field 10, 96 bytes of floats
  EXPECT_EQ(inner.size(), 2u + 96u);
}

TEST(Encoding, UnknownFieldIsSkipped) {
  // Field 5 (varint 3) followed by input_descriptor (10) with backend "x".
  std::string wire("\x28\x03\x52\x03\x0a\x01x", 7);
  pg::AddAudioAnalyzerRequest req;
  // Parsing succeeds despite the unknown field, and the known field after it is still read.
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.input_descriptor().backend(), "x");
  EXPECT_FALSE(req.has_analyzer());
}

TEST(Encoding, MalformedInputFailsToDecode) {
  pg::AddAudioAnalyzerRequest req;
  EXPECT_FALSE(req.ParseFromString(std::string("\x52\x05\x0a", 3)));      // truncated
  EXPECT_FALSE(req.ParseFromString(std::string("\x00\x01", 2)));          // field number 0
  pg::InstanceId id;
  // proto3 string fields must be valid UTF-8 to parse.
  EXPECT_FALSE(id.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));   // string not UTF-8
}

TEST(InstanceInfo, SetStatusRecordsOnlyTransitionsIntoConnected) {
  pg::InstanceInfo info;
  info.set_status(pg::NOT_CONNECTED);
  // A status that is already NOT_CONNECTED stays without a timestamp.
  set_status(info, pg::NOT_CONNECTED);
  EXPECT_FALSE(info.has_connected_since());
  set_status(info, pg::CONNECTED);
  ASSERT_TRUE(info.has_connected_since());
  auto first = info.connected_since();
  EXPECT_GT(first.seconds(), 1700000000);
  set_status(info, pg::CONNECTED);
  // Setting CONNECTED again keeps the first timestamp down to the nanosecond.
  EXPECT_EQ(info.connected_since().seconds(), first.seconds());
  EXPECT_EQ(info.connected_since().nanos(), first.nanos());
  set_status(info, pg::NOT_CONNECTED);
  // Leaving CONNECTED clears the timestamp.
  EXPECT_FALSE(info.has_connected_since());
  EXPECT_EQ(info.status(), pg::NOT_CONNECTED);
}
