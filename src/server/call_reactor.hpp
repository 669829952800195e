#pragma once
// Routing of calls by their exact, case-sensitive method path, and the
// generic grpc++ reactor that runs each call's handler coroutine.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/server_callback.h>

#include "server/call.hpp"

namespace vantro {

class Router {
 public:
  using Run = std::function<boost::asio::awaitable<void>(Metadata, grpc::ByteBuffer, std::shared_ptr<CallState>)>;

  // fn(const Metadata&, Req) -> awaitable<Outcome<Resp>>
  template <class Req, class Resp, class Fn>
  void unary(const std::string& path, Fn fn) {
    routes_[path] = [fn](Metadata md, grpc::ByteBuffer body,
                         std::shared_ptr<CallState> call) -> boost::asio::awaitable<void> {
      Req req;
      if (!decode_message(body, req)) {
        call->finish(decode_error());
        co_return;
      }
      Outcome<Resp> out = co_await fn(md, std::move(req));
      if (out.ok()) {
        call->write_and_finish(encode_message(*out.value));
      } else {
        call->finish(out.status);
      }
    };
  }

  // fn(const Metadata&, Req, ServerStream) -> awaitable<void>; the handler
  // finishes the stream itself.
  template <class Req, class Fn>
  void server_stream(const std::string& path, Fn fn) {
    routes_[path] = [fn](Metadata md, grpc::ByteBuffer body,
                         std::shared_ptr<CallState> call) -> boost::asio::awaitable<void> {
      Req req;
      if (!decode_message(body, req)) {
        call->finish(decode_error());
        co_return;
      }
      co_await fn(md, std::move(req), ServerStream(call));
    };
  }

  const Run* find(std::string_view path) const {
    auto it = routes_.find(std::string(path));
    return it == routes_.end() ? nullptr : &it->second;
  }

  static grpc::Status decode_error();

 private:
  std::unordered_map<std::string, Run> routes_;
};

// Open calls, so that shutdown can wait for them during its grace period
// and end the ones still open after it with UNAVAILABLE. Any thread.
class OpenCalls {
 public:
  void add(const std::shared_ptr<CallState>& call);
  void remove(const std::shared_ptr<CallState>& call);
  // Ends every open call with `status`; returns how many were open.
  std::size_t finish_all(const grpc::Status& status);
  std::size_t size() const;
  // From now on, calls that arrive are refused (UNAVAILABLE "server
  // shutting down") instead of run.
  void close();
  bool closed() const;
  // `bell` is rung whenever a call ends (held weakly).
  void watch(std::shared_ptr<Doorbell> bell);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<CallState>> calls_;
  bool closed_ = false;
  std::weak_ptr<Doorbell> watcher_;
};

// The status of calls ended by a stop, over HTTP/2 and gRPC-Web alike.
grpc::Status shutting_down_status();

// The grpc++ generic service: every call on the port arrives here.
class GenericService : public grpc::CallbackGenericService {
 public:
  GenericService(const Router& router, boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open)
      : router_(router), ex_(std::move(ex)), open_(std::move(open)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const Router& router_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCalls> open_;
};

class CallReactor : public grpc::ServerGenericBidiReactor, public CallSink {
 public:
  CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run, boost::asio::any_io_executor ex,
              std::shared_ptr<OpenCalls> open);

  void start_write(const grpc::ByteBuffer* message) override { StartWrite(message); }
  void start_write_and_finish(const grpc::ByteBuffer* message) override {
    StartWriteAndFinish(message, grpc::WriteOptions(), grpc::Status::OK);
  }
  void start_send_headers() override { StartSendInitialMetadata(); }
  void finish(const grpc::Status& status) override { Finish(status); }
  // RST_STREAM.
  void cancel() override { ctx_->TryCancel(); }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  grpc::GenericCallbackServerContext* ctx_;
  const Router::Run* run_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCalls> open_;
  std::shared_ptr<CallState> state_;
  grpc::ByteBuffer request_;
};

}  // namespace vantro
