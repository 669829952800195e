#pragma once
// One gRPC call made on behalf of a gRPC-Web request: a generic
// (byte-buffer) bidirectional call on a channel, usually the server's
// in-process channel. The request messages are written and the sending side
// half-closed at once; responses are read as they come, up to a bounded
// backlog of messages not yet taken (beyond it a slow HTTP client slows the
// call down instead of piling messages up).
//
// Threads: `start`, `next`, `read_next` and `abandon` may be called from any
// thread, but by one party at a time (the connection that owns the call);
// `cancel` from any thread at any time. The `notify` callback runs on a gRPC
// thread whenever a new event can be taken with `next`; it must not block
// and must not call back into the call.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include "net/grpc_web_codec.hpp"

namespace vantro::net {

class ForwardedCall {
 public:
  struct Event {
    enum Kind {
      headers,   // the server's initial metadata arrived (metadata holds it)
      message,   // one response message (data holds it)
      finished,  // the call ended (status and trailing metadata)
    } kind;
    std::string data;
    grpc_web::Metadata metadata;
    grpc::Status status;
  };

  struct Options {
    std::string method;                 // "/pkg.Service/Method"
    grpc_web::Metadata metadata;        // request metadata; `-bin` values raw
    std::optional<std::chrono::nanoseconds> timeout;
    std::vector<std::string> requests;  // request messages, serialised
  };

  // Starts the call. The returned handle keeps the call's state alive; the
  // call itself runs until it finishes or is cancelled.
  static std::shared_ptr<ForwardedCall> start(grpc::GenericStub& stub, Options options,
                                              std::function<void()> notify);

  ~ForwardedCall();

  // Takes the next event, if one is ready. Reading pauses while the backlog
  // is full; `read_next` resumes it once messages are taken.
  std::optional<Event> next();
  // Asks for one `notify` call when the next message or the end arrives.
  // False (and no notification) when an event is already waiting. A
  // `headers` event alone notifies nobody: it is taken together with what
  // follows it.
  bool arm_notify();
  // Asks for the next response message.
  void read_next();
  // Cancels the call (the server sees it cancelled; the `finished` event
  // then carries CANCELLED or the status given to `cancel_with`).
  void cancel();
  // Cancels and reports `status` as the call's outcome instead of the
  // cancellation status gRPC would give.
  void cancel_with(grpc::Status status);
  // Cancels and lets the call go without taking further events: for an owner
  // that stops listening (its client went away).
  void abandon();

  ForwardedCall(const ForwardedCall&) = delete;
  ForwardedCall& operator=(const ForwardedCall&) = delete;

 private:
  class Reactor;
  ForwardedCall() = default;
  void push(Event event);

  std::mutex mutex_;
  std::deque<Event> events_;
  std::deque<Event> early_;  // messages that arrived before the headers
  bool headers_seen_ = false;
  std::function<void()> notify_;
  std::optional<grpc::Status> override_status_;
  bool armed_ = false;
  // Reading state, shared with the reactor (see forwarded_call.cpp).
  bool read_outstanding_ = false;
  // Messages read but not yet taken. A read is kept outstanding until that
  // backlog reaches kReadAheadMessages or kReadAheadBytes: grpc's in-process
  // transport drops a last message that arrives together with the status
  // while no read is outstanding, so reading pauses only for a client that
  // has fallen far behind.
  static constexpr int kReadAheadMessages = 64;
  static constexpr std::size_t kReadAheadBytes = 4u << 20;
  int queued_messages_ = 0;
  std::size_t queued_bytes_ = 0;
  bool backlog_full() const {
    return queued_messages_ >= kReadAheadMessages || queued_bytes_ >= kReadAheadBytes;
  }
  bool reads_over_ = false;
  bool abandoned_ = false;
  Reactor* reactor_ = nullptr;  // valid until the reactor's hold is released
  grpc::ClientContext context_;
};

}  // namespace vantro::net
