// Request bodies of every method, as a client could send them. The first
// byte picks the request type, the second where the body is split into two
// slices (grpc++ hands bodies over in slices), the rest is the body.
//
// Besides "no crash, no sanitizer report", it checks:
// - the body decodes the same way whole and in two slices;
// - a decoded request re-encodes to bytes that decode again to the same bytes;
// - an independent walk over the wire bytes agrees with decode_message: a
//   body in which a field of ours arrives with a foreign wire type is never
//   accepted;
// - the text forms of descriptors (they reach console lines) can be built
//   from whatever strings arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "core/descriptors.hpp"
#include "remote.pb.h"
#include "server/call.hpp"

namespace pb = google::protobuf;
namespace pg = proto::grpc;

namespace {

// The request type of every method the two services serve.
std::unique_ptr<pb::Message> make_request(std::uint8_t pick) {
  switch (pick % 11) {
    case 0: return std::make_unique<pg::ViewerConnectRequest>();
    case 1: return std::make_unique<pg::ViewerDisconnectRequest>();
    case 2: return std::make_unique<pg::UpdateSubscriptionRequest>();
    case 3: return std::make_unique<pg::ControllerConnectRequest>();
    case 4: return std::make_unique<pg::ControllerDisconnectRequest>();
    case 5: return std::make_unique<pg::GetSessionsRequest>();
    case 6: return std::make_unique<pg::AddAudioInputStreamRequest>();
    case 7: return std::make_unique<pg::AddAudioOutputStreamRequest>();
    case 8: return std::make_unique<pg::AddAudioAnalyzerRequest>();
    case 9: return std::make_unique<pg::ConnectLightsToAudioAnalyzerRequest>();
    default: return std::make_unique<pg::SubscribeToAudioAnalyzerRequest>();
  }
}

grpc::ByteBuffer buffer_of(std::string_view bytes, std::size_t split) {
  if (split == 0 || split >= bytes.size()) {
    grpc::Slice whole(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&whole, 1);
  }
  grpc::Slice parts[2] = {grpc::Slice(bytes.data(), split),
                          grpc::Slice(bytes.data() + split, bytes.size() - split)};
  return grpc::ByteBuffer(parts, 2);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_decode: %s\n", what);
  std::abort();
}

// ---- An independent reading of the wire format ------------------------------

enum class Walk { clean, misplaced, malformed };

bool read_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    // The tenth byte's bits past 64 are dropped, as protobuf does.
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool wire_type_fits(const pb::FieldDescriptor& f, int wire) {
  using FD = pb::FieldDescriptor;
  const bool packed_ok = f.is_packable() && wire == 2;
  switch (f.type()) {
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64: return wire == 1 || packed_ok;
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32: return wire == 5 || packed_ok;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE: return wire == 2;
    case FD::TYPE_GROUP: return wire == 3;
    default: return wire == 0 || packed_ok;
  }
}

Walk walk(std::string_view in, const pb::Descriptor& type, int depth, int end_group = 0);

// Skips the body of a group whose start tag had field number `number`.
bool skip_group(std::string_view& in, int number, int depth) {
  if (depth > 100) return false;
  for (;;) {
    std::uint64_t tag;
    if (!read_varint(in, tag)) return false;
    const int wire = static_cast<int>(tag & 7);
    const auto field = tag >> 3;
    if (field == 0 || field > 0x1FFFFFFF) return false;
    std::uint64_t v;
    switch (wire) {
      case 0: if (!read_varint(in, v)) return false; break;
      case 1: if (in.size() < 8) return false; in.remove_prefix(8); break;
      case 5: if (in.size() < 4) return false; in.remove_prefix(4); break;
      case 2:
        if (!read_varint(in, v) || v > in.size()) return false;
        in.remove_prefix(static_cast<std::size_t>(v));
        break;
      case 3: if (!skip_group(in, static_cast<int>(field), depth + 1)) return false; break;
      case 4: return static_cast<int>(field) == number;
      default: return false;
    }
  }
}

// Walks the fields of one message; the result says whether every field of
// `type` that occurs (at any depth reached through fields of ours) has a wire
// type that fits it.
Walk walk(std::string_view in, const pb::Descriptor& type, int depth, int) {
  if (depth > 100) return Walk::malformed;
  Walk result = Walk::clean;
  while (!in.empty()) {
    std::uint64_t tag;
    if (!read_varint(in, tag)) return Walk::malformed;
    const int wire = static_cast<int>(tag & 7);
    const auto number = tag >> 3;
    if (number == 0 || number > 0x1FFFFFFF) return Walk::malformed;
    const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
    if (field && !wire_type_fits(*field, wire)) result = Walk::misplaced;
    std::uint64_t v;
    switch (wire) {
      case 0: if (!read_varint(in, v)) return Walk::malformed; break;
      case 1: if (in.size() < 8) return Walk::malformed; in.remove_prefix(8); break;
      case 5: if (in.size() < 4) return Walk::malformed; in.remove_prefix(4); break;
      case 2: {
        if (!read_varint(in, v) || v > in.size()) return Walk::malformed;
        const std::string_view payload = in.substr(0, static_cast<std::size_t>(v));
        in.remove_prefix(static_cast<std::size_t>(v));
        if (field && field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          const Walk inner = walk(payload, *field->message_type(), depth + 1);
          if (inner == Walk::malformed) return Walk::malformed;
          if (inner == Walk::misplaced) result = Walk::misplaced;
        }
        break;
      }
      case 3:
        if (!skip_group(in, static_cast<int>(number), depth + 1)) return Walk::malformed;
        break;
      default: return Walk::malformed;  // an end-group without a start, or 6/7
    }
  }
  return result;
}

// ---- Text forms --------------------------------------------------------------

void touch_text(const pb::Message& m) {
  std::string sink;
  if (const auto* r = dynamic_cast<const pg::ViewerConnectRequest*>(&m)) sink += vantro::to_text(r->instance());
  if (const auto* r = dynamic_cast<const pg::ControllerConnectRequest*>(&m)) sink += vantro::to_text(r->instance());
  if (const auto* r = dynamic_cast<const pg::AddAudioOutputStreamRequest*>(&m)) {
    sink += vantro::to_text(r->input_descriptor());
    (void)std::hash<pg::AudioInputDescriptor>{}(r->input_descriptor());
  }
  if (const auto* r = dynamic_cast<const pg::AddAudioAnalyzerRequest*>(&m)) sink += vantro::to_text(r->input_descriptor());
  if (const auto* r = dynamic_cast<const pg::ConnectLightsToAudioAnalyzerRequest*>(&m)) {
    sink += vantro::to_text(r->audio_analyzer_descriptor());
    sink += vantro::escape_quoted(r->lights().serial_port());
    (void)std::hash<pg::AudioAnalyzerDescriptor>{}(r->audio_analyzer_descriptor());
  }
  if (const auto* r = dynamic_cast<const pg::SubscribeToAudioAnalyzerRequest*>(&m)) {
    sink += vantro::to_text(r->instance_id());
    sink += vantro::to_text(r->audio_analyzer_descriptor());
    if (!(r->audio_analyzer_descriptor() == r->audio_analyzer_descriptor())) fail("descriptor differs from itself");
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a string field is expected here; protobuf's log line
  // about it would only slow the run down.
  pb::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = body.empty() ? 0 : data[1] % (body.size() + 1);

  auto whole = make_request(pick);
  const bool ok_whole = vantro::decode_message(buffer_of(body, 0), *whole);
  auto pieces = make_request(pick);
  const bool ok_pieces = vantro::decode_message(buffer_of(body, split), *pieces);
  if (ok_whole != ok_pieces) fail("a split body decodes differently");

  const Walk seen = walk(body, *whole->GetDescriptor(), 0);
  if (seen == Walk::misplaced && ok_whole) fail("a field with a foreign wire type was accepted");
  if (seen == Walk::malformed && ok_whole) fail("bytes the wire walk cannot read were accepted");
  if (!ok_whole) return 0;

  std::string a, b;
  if (!whole->SerializeToString(&a) || !pieces->SerializeToString(&b)) fail("a decoded request does not encode");
  if (a != b) fail("whole and split bodies decode to different requests");
  auto again = make_request(pick);
  if (!vantro::decode_message(buffer_of(a, a.size() / 2), *again)) fail("a re-encoded request does not decode");
  std::string c;
  again->SerializeToString(&c);
  if (c != a) fail("re-encoding is not stable");

  touch_text(*whole);
  return 0;
}
