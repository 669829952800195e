#include "server/call.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/support/slice.h>

#include "server/call_reactor.hpp"

namespace vantro {
namespace {

bool wire_type_matches(const google::protobuf::FieldDescriptor* field, google::protobuf::UnknownField::Type t) {
  using FD = google::protobuf::FieldDescriptor;
  using UF = google::protobuf::UnknownField;
  switch (field->type()) {
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_DOUBLE:
      return t == UF::TYPE_FIXED64 || (field->is_packable() && t == UF::TYPE_LENGTH_DELIMITED);
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_FLOAT:
      return t == UF::TYPE_FIXED32 || (field->is_packable() && t == UF::TYPE_LENGTH_DELIMITED);
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return t == UF::TYPE_LENGTH_DELIMITED;
    case FD::TYPE_GROUP:
      return t == UF::TYPE_GROUP;
    default:  // varint kinds
      return t == UF::TYPE_VARINT || (field->is_packable() && t == UF::TYPE_LENGTH_DELIMITED);
  }
}

// The protobuf parser keeps a known field with a foreign wire type as an
// unknown field; such input is malformed for us.
bool no_misplaced_known_fields(const google::protobuf::Message& msg) {
  const auto* refl = msg.GetReflection();
  const auto* desc = msg.GetDescriptor();
  const auto& unknown = refl->GetUnknownFields(msg);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& f = unknown.field(i);
    if (const auto* known = desc->FindFieldByNumber(f.number())) {
      if (!wire_type_matches(known, f.type())) return false;
    }
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < refl->FieldSize(msg, field); ++k) {
        if (!no_misplaced_known_fields(refl->GetRepeatedMessage(msg, field, k))) return false;
      }
    } else if (!no_misplaced_known_fields(refl->GetMessage(msg, field))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool decode_message(const grpc::ByteBuffer& body, google::protobuf::Message& out) {
  std::vector<grpc::Slice> slices;
  if (!body.Dump(&slices).ok()) return false;
  std::string bytes;
  bytes.reserve(body.Length());
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (!out.ParseFromString(bytes)) return false;
  return no_misplaced_known_fields(out);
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
    if (!bell_) bell_ = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
    out_ = std::move(message);
    write_pending_ = true;
    wrote_ = true;
    write_result_.reset();
    reactor_->StartWrite(&out_);
  }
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
  reactor_->Finish(status);
}

void CallState::write_and_finish(grpc::ByteBuffer message) {
  std::lock_guard lock(mutex_);
  if (finished_ || !reactor_) return;
  finished_ = true;
  out_ = std::move(message);
  reactor_->StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
}

void CallState::end_replaced() {
  std::lock_guard lock(mutex_);
  bool pending = write_pending_ && !write_result_;
  if (pending) {
    write_result_ = false;
    if (bell_) bell_->ring();
  }
  if (finished_ || !reactor_) return;
  finished_ = true;
  if (pending) {
    reactor_->Finish(grpc::Status::CANCELLED);
    reactor_->cancel();
  } else {
    reactor_->Finish(grpc::Status::OK);
  }
}

void CallState::send_headers() {
  std::lock_guard lock(mutex_);
  if (finished_ || cancelled_ || !reactor_ || wrote_) return;
  wrote_ = true;
  reactor_->StartSendInitialMetadata();
}

bool CallState::over() const {
  std::lock_guard lock(mutex_);
  return finished_ || cancelled_ || !reactor_;
}

void CallState::on_write_done(bool ok) {
  std::lock_guard lock(mutex_);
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
    reactor_->Finish(grpc::Status::CANCELLED);
  }
}

void CallState::on_done() {
  std::lock_guard lock(mutex_);
  reactor_ = nullptr;
  if (write_pending_ && !write_result_) {
    write_result_ = false;
    if (bell_) bell_->ring();
  }
}

}  // namespace vantro
