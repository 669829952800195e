/*
 * Decodes request bodies with an extra byte-level check, encodes responses, and implements
 * CallState, the mutex-guarded bridge between a handler coroutine and the transport reactor.
 * decode_message joins the ByteBuffer slices into one string and lets protobuf parse it. It then
 * walks the same bytes again to reject known field numbers that carry a wrong wire type.
 * CallState::write starts a transport write, then waits on a Doorbell until on_write_done,
 * on_cancel, on_done or an abandon sets write_result_. Every ending path sets finished_ before
 * finishing the reactor, and on_done clears reactor_ so later calls do nothing.
 */
#include "server/call.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <google/protobuf/descriptor.h>
#include <grpcpp/support/slice.h>

#include "server/call_reactor.hpp"

namespace vantro {
namespace {

// Wire types: 0 varint, 1 fixed64, 2 length-delimited, 3 start group,
// 4 end group, 5 fixed32.
bool wire_type_matches(const google::protobuf::FieldDescriptor* field, int wire) {
  using FD = google::protobuf::FieldDescriptor;
  switch (field->type()) {
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_DOUBLE:
      // A packable field also accepts wire type 2 (packed), so a repeated double passes with wire
      // 1 or wire 2.
      return wire == 1 || (field->is_packable() && wire == 2);
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_FLOAT:
      return wire == 5 || (field->is_packable() && wire == 2);
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return wire == 2;
    case FD::TYPE_GROUP:
      return wire == 3;
    default:  // varint kinds
      return wire == 0 || (field->is_packable() && wire == 2);
  }
}

bool read_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  // Reads at most ten bytes (shifts 0 to 63); if the tenth byte still has its high bit set, the
  // read fails.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

constexpr int kMaxDepth = 100;  // protobuf's own recursion limit

// Checks the fields of one encoded message of `type`, down through every
// field of ours that holds a message. The protobuf parser keeps a known field
// with a foreign wire type as an unknown field, and a oneof drops a member
// that a later one replaces, so the parsed message cannot tell; the bytes
// can. `group` is the field number of the group being read, 0 for none.
bool no_misplaced_known_fields(std::string_view& in, const google::protobuf::Descriptor* type, int depth,
                               std::uint64_t group = 0) {
  // Caps nesting at kMaxDepth, counting both message fields and groups, so deep input fails
  // instead of recursing without bound.
  if (depth > kMaxDepth) return false;
  while (!in.empty()) {
    std::uint64_t tag, v;
    if (!read_varint(in, tag)) return false;
    const int wire = static_cast<int>(tag & 7);
    const std::uint64_t number = tag >> 3;
    // Field numbers must lie in 1 to 0x1FFFFFFF, the protobuf range; tag 0 is rejected.
    if (number == 0 || number > 0x1FFFFFFF) return false;
    const google::protobuf::FieldDescriptor* known =
        type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
    if (known && !wire_type_matches(known, wire)) return false;
    switch (wire) {
      case 0:
        if (!read_varint(in, v)) return false;
        break;
      case 1:
      case 5: {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (in.size() < n) return false;
        in.remove_prefix(n);
        break;
      }
      case 2: {
        // The declared length must fit what remains: a length of 5 with 3 bytes left fails.
        if (!read_varint(in, v) || v > in.size()) return false;
        std::string_view payload = in.substr(0, static_cast<std::size_t>(v));
        in.remove_prefix(static_cast<std::size_t>(v));
        // Only payloads of known message fields are checked, with their own descriptor; unknown
        // length-delimited payloads are skipped.
        if (known && known->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
            !no_misplaced_known_fields(payload, known->message_type(), depth + 1)) {
          return false;
        }
        break;
      }
      case 3:  // an unknown group: its contents are not ours to check
        // The group is read from `in` itself, so its bytes are consumed here, and the recursion
        // returns at its end tag.
        if (!no_misplaced_known_fields(in, nullptr, depth + 1, number)) return false;
        break;
      case 4:
        // An end-group tag is accepted only for the group being read; at top level `group` is 0,
        // so a stray end tag fails.
        return number == group;
      default:
        return false;
    }
  }
  // Running out of bytes inside a group means its end tag never came.
  return group == 0;
}

}  // namespace

bool decode_message(const grpc::ByteBuffer& body, google::protobuf::Message& out) {
  std::vector<grpc::Slice> slices;
  if (!body.Dump(&slices).ok()) return false;
  std::string bytes;
  bytes.reserve(body.Length());
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // Both checks must pass: the protobuf parse first, then the wire-type walk over the same bytes.
  if (!out.ParseFromString(bytes)) return false;
  std::string_view rest = bytes;
  return no_misplaced_known_fields(rest, out.GetDescriptor(), 0);
}

grpc::ByteBuffer encode_message(const google::protobuf::MessageLite& msg) {
  std::string bytes = msg.SerializeAsString();
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

boost::asio::awaitable<bool> CallState::write(grpc::ByteBuffer message) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || cancelled_ || !reactor_) co_return false;
    // The doorbell is made once, on the first writer's executor.
    if (!bell_) bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
    out_ = std::move(message);
    write_pending_ = true;
    wrote_ = true;
    write_result_.reset();
    // The reactor is handed a pointer to out_, so out_ must not be replaced until this write
    // completes; this is why only one write runs at a time.
    reactor_->start_write(&out_);
  }
  // Each wake re-checks write_result_ under the lock. The result may come from on_write_done,
  // on_cancel, on_done or an abandon.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (write_result_) {
        write_pending_ = false;
        co_return *write_result_;
      }
    }
    co_await bell_->wait_or_throw();
  }
}

void CallState::finish(const grpc::Status& status) {
  std::lock_guard lock(mutex_);
  if (finished_ || !reactor_) return;
  finished_ = true;
  reactor_->finish(status);
}

void CallState::write_and_finish(grpc::ByteBuffer message) {
  std::lock_guard lock(mutex_);
  if (finished_ || !reactor_) return;
  finished_ = true;
  wrote_ = true;
  out_ = std::move(message);
  reactor_->start_write_and_finish(&out_);
}

bool CallState::abandon_pending_write_locked() {
  // Returns false when no write is waiting or its result is already set.
  if (!write_pending_ || write_result_) return false;
  write_result_ = false;
  if (bell_) bell_->ring();
  return true;
}

void CallState::end_replaced() {
  std::lock_guard lock(mutex_);
  // The waiting write is released first, even when the call was already finished.
  const bool pending = abandon_pending_write_locked();
  if (finished_ || !reactor_) return;
  finished_ = true;
  // A pending write means the client may not be reading, so the call is cancelled. With nothing
  // pending, it ends cleanly with OK.
  if (pending) {
    reactor_->finish(grpc::Status::CANCELLED);
    reactor_->cancel();
  } else {
    reactor_->finish(grpc::Status::OK);
  }
}

void CallState::end_stalled() {
  std::lock_guard lock(mutex_);
  if (!abandon_pending_write_locked()) return;
  if (!reactor_) return;
  // The peer reads nothing, so no status would reach it: reset the stream.
  if (!finished_) {
    finished_ = true;
    reactor_->finish(grpc::Status::CANCELLED);
  }
  reactor_->cancel();
}

void CallState::send_headers() {
  std::lock_guard lock(mutex_);
  // Headers are started only before the first write; a write sends them itself.
  if (finished_ || cancelled_ || !reactor_ || wrote_) return;
  wrote_ = true;
  reactor_->start_send_headers();
}

bool CallState::over() const {
  std::lock_guard lock(mutex_);
  return finished_ || cancelled_ || !reactor_;
}

bool CallState::sent_anything() const {
  std::lock_guard lock(mutex_);
  return wrote_;
}

void CallState::on_write_done(bool ok) {
  std::lock_guard lock(mutex_);
  // A failed transport write makes write() return false.
  write_result_ = ok;
  if (bell_) bell_->ring();
}

void CallState::on_cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (write_pending_ && !write_result_) {
    write_result_ = false;
    if (bell_) bell_->ring();
  }
  // A callback reactor must still be finished, or shutdown never completes.
  if (!finished_ && reactor_) {
    finished_ = true;
    reactor_->finish(grpc::Status::CANCELLED);
  }
}

void CallState::on_done() {
  std::lock_guard lock(mutex_);
  // With reactor_ null, every later method returns early and never touches the deleted reactor.
  reactor_ = nullptr;
  if (write_pending_ && !write_result_) {
    write_result_ = false;
    if (bell_) bell_->ring();
  }
}

}  // namespace vantro
