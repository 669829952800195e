#pragma once
// Calls of the two services, served through one generic callback handler:
// the request arrives as raw bytes and is decoded here, so a body that does
// not decode is answered INTERNAL with a message saying so (generated
// handlers would answer UNIMPLEMENTED, which tells a client that the method
// does not exist).
//
// Every call runs its handler as a coroutine on the runtime's io_context. A
// reactor's lifetime is owned by grpc++ (it is deleted in OnDone); the
// coroutine reaches it only through CallState, which forgets the reactor once
// it is done.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>
#include <google/protobuf/message.h>

#include "core/doorbell.hpp"
#include "core/result.hpp"

namespace vantro {

// Request metadata: key (lower case) to value, copied at the start of a call.
using Metadata = std::multimap<std::string, std::string>;

// A handler's value, or the status the call ends with instead.
template <class T>
using Outcome = core::Result<T, grpc::Status>;

// Decodes a request body. Besides what the protobuf parser checks (truncated
// data, invalid UTF-8 in strings, field number 0), a known field number that
// arrives with the wrong wire type is an error, not an unknown field.
bool decode_message(const grpc::ByteBuffer& body, google::protobuf::Message& out);
grpc::ByteBuffer encode_message(const google::protobuf::MessageLite& msg);

// The transport side of one call, as CallState drives it: the grpc++
// reactor in the server, a stand-in in tests. Each operation completes
// through CallState's reactor-side methods.
class CallSink {
 public:
  virtual void start_write(const grpc::ByteBuffer* message) = 0;
  virtual void start_write_and_finish(const grpc::ByteBuffer* message) = 0;
  virtual void start_send_headers() = 0;
  virtual void finish(const grpc::Status& status) = 0;
  // Cancels the call at the transport, whatever is pending.
  virtual void cancel() = 0;

 protected:
  ~CallSink() = default;
};

// Shared between a reactor and its handler coroutine.
class CallState {
 public:
  explicit CallState(CallSink* reactor) : reactor_(reactor) {}

  // Writes one message; true once written, false if the call is over
  // (finished, cancelled by the client, or the server is shutting down).
  // One write at a time. Runs on the calling coroutine's executor.
  boost::asio::awaitable<bool> write(grpc::ByteBuffer message);
  // Ends the call with a status. Later calls do nothing. Any thread.
  void finish(const grpc::Status& status);
  // Writes one message and ends the call with OK in one step (unary calls).
  void write_and_finish(grpc::ByteBuffer message);
  // The stream was replaced by a newer one of the same viewer: a pending
  // write is abandoned at once (it reports false) and the call ends, with OK
  // when nothing is pending and by cancellation otherwise, so nobody waits on
  // a client that may be gone (a half-open connection).
  void end_replaced();
  // A pending write has not been accepted in the time the caller allows (a
  // peer that keeps its connection open but stops reading): the write is
  // abandoned (it reports false) and the call is cancelled at the
  // transport. Does nothing when no write is pending. Any thread.
  void end_stalled();
  // Sends the response headers now rather than with the first message, so
  // a client learns at once that its stream is open. Only before any write.
  void send_headers();
  // True once the call has been finished or cancelled.
  bool over() const;
  // True once headers or a message have been sent (or started to be).
  bool sent_anything() const;

  // Reactor side.
  void on_write_done(bool ok);
  void on_cancel();
  void on_done();

 private:
  // With mutex_ held: a write still waiting reports false at once; returns
  // whether one was waiting.
  bool abandon_pending_write_locked();

  mutable std::mutex mutex_;
  CallSink* reactor_;  // null once the call is done
  bool finished_ = false;
  bool cancelled_ = false;
  bool write_pending_ = false;
  bool wrote_ = false;  // headers are sent by the first write or send_headers
  std::optional<bool> write_result_;
  grpc::ByteBuffer out_;
  std::shared_ptr<Doorbell> bell_;
};

// The stream a server-streaming handler writes to.
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<bool> write(const google::protobuf::MessageLite& message) {
    return state_->write(encode_message(message));
  }
  void finish(const grpc::Status& status) { state_->finish(status); }
  bool over() const { return state_->over(); }
  const std::shared_ptr<CallState>& state() const { return state_; }

 private:
  std::shared_ptr<CallState> state_;
};

}  // namespace vantro
