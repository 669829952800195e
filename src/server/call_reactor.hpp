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
#include <utility>
#include <vector>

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
    unary_paths_.insert(path);
    routes_[path] = [fn](Metadata md, grpc::ByteBuffer body,
                         std::shared_ptr<CallState> call) -> boost::asio::awaitable<void> {
      // A call cancelled while it waited for its turn starts no work.
      if (call->over()) co_return;
      Req req;
      if (!decode_message(body, req)) {
        call->finish(decode_error());
        co_return;
      }
      Outcome<Resp> out = co_await fn(md, std::move(req));
      if (out.ok()) {
        call->write_and_finish(encode_message(out.value()));
      } else {
        call->finish(out.error());
      }
    };
  }

  // fn(const Metadata&, Req, ServerStream) -> awaitable<void>; the handler
  // finishes the stream itself.
  template <class Req, class Fn>
  void server_stream(const std::string& path, Fn fn) {
    routes_[path] = [fn](Metadata md, grpc::ByteBuffer body,
                         std::shared_ptr<CallState> call) -> boost::asio::awaitable<void> {
      if (call->over()) co_return;
      Req req;
      if (!decode_message(body, req)) {
        call->finish(decode_error());
        co_return;
      }
      co_await fn(md, std::move(req), ServerStream(call));
    };
  }

  bool is_unary(std::string_view path) const { return unary_paths_.contains(std::string(path)); }

  const Run* find(std::string_view path) const {
    auto it = routes_.find(std::string(path));
    return it == routes_.end() ? nullptr : &it->second;
  }

  // A check of the caller's metadata: OK lets the call run, anything else
  // is its answer.
  using Guard = std::function<grpc::Status(const Metadata&)>;
  // Every call whose path starts with `prefix`, routes added later
  // included, must pass `guard` before its request is read.
  void guard(std::string prefix, Guard guard) { guards_.emplace_back(std::move(prefix), std::move(guard)); }
  // The guard of `path`, or null.
  const Guard* guard_for(std::string_view path) const {
    for (const auto& [prefix, guard] : guards_) {
      if (path.starts_with(prefix)) return &guard;
    }
    return nullptr;
  }

  static grpc::Status decode_error();

 private:
  std::unordered_map<std::string, Run> routes_;
  std::unordered_set<std::string> unary_paths_;
  std::vector<std::pair<std::string, Guard>> guards_;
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

// Bounds the unary calls in flight, server-wide and per connection, so a
// client that opens calls faster than they are answered (or opens and
// resets them at once) holds a bounded amount of memory and leaves room for
// everybody else. Streams (viewers) are bounded by sessions and viewers
// instead. After a burst, memory the allocator kept is handed back to the
// system. Any thread.
class CallBudget {
 public:
  // The defaults: 1,000 unary calls in flight on the server, 100 on one
  // HTTP/2 connection (gRPC-Web calls share no connection: one at a time
  // on each).
  static constexpr std::size_t kTotal = 1000;
  static constexpr std::size_t kPerConnection = 100;
  // A burst that reached this many calls in flight hands memory back once
  // the last of them is done.
  static constexpr std::size_t kTrimAfter = 200;

  explicit CallBudget(std::size_t total = kTotal, std::size_t per_connection = kPerConnection)
      : total_limit_(total), per_connection_limit_(per_connection) {}
  // Takes a place for one call on `connection` (empty: counted server-wide
  // only); false when a bound is reached.
  bool take(const std::string& connection);
  void give_back(const std::string& connection);
  std::size_t in_flight() const;

  // The answer to a call beyond the bounds.
  static grpc::Status exhausted_status();

 private:
  mutable std::mutex mutex_;
  const std::size_t total_limit_;
  const std::size_t per_connection_limit_;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;  // most in flight since the count was last zero
  std::unordered_map<std::string, std::size_t> per_connection_;
};

// The status of calls ended by a stop, over HTTP/2 and gRPC-Web alike.
grpc::Status shutting_down_status();

// The grpc++ generic service: every call on the port arrives here.
class GenericService : public grpc::CallbackGenericService {
 public:
  GenericService(const Router& router, boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
                 std::shared_ptr<CallBudget> budget = std::make_shared<CallBudget>())
      : router_(router), ex_(std::move(ex)), open_(std::move(open)), budget_(std::move(budget)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const Router& router_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCalls> open_;
  std::shared_ptr<CallBudget> budget_;
};

class CallReactor : public grpc::ServerGenericBidiReactor, public CallSink {
 public:
  // `guard` (may be null) is checked before the request is read.
  // A unary call (`budget` given) holds a place in the budget until it is done.
  CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run, const Router::Guard* guard,
              boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
              std::shared_ptr<CallBudget> budget = nullptr);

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
  std::shared_ptr<CallBudget> budget_;  // set while this call holds a place
  std::string connection_;
  Metadata metadata_;
  grpc::ByteBuffer request_;
};

}  // namespace vantro
