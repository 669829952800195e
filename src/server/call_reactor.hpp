#pragma once
// Routing of calls by their exact, case-sensitive method path, and the
// generic grpc++ reactor that runs each call's handler coroutine.
#include <atomic>
#include <cstdint>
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

#include "core/repeated_line.hpp"
#include "net/http2_connections.hpp"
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
// instead. Any thread.
class CallBudget {
 public:
  // The defaults: 1,000 unary calls in flight on the server, 100 on one
  // HTTP/2 connection (gRPC-Web calls share no connection: one at a time
  // on each).
  static constexpr std::size_t kTotal = 1000;
  static constexpr std::size_t kPerConnection = 100;

  explicit CallBudget(std::size_t total = kTotal, std::size_t per_connection = kPerConnection)
      : total_limit_(total), per_connection_limit_(per_connection) {}
  // Takes a place for one call on `connection` (empty: counted server-wide
  // only); false when a bound is reached.
  bool take(const std::string& connection);
  void give_back(const std::string& connection);
  // The server has closed `connection`: its calls stop counting at once
  // (they end as the transport gets round to them, after calls of other
  // connections may have needed their places) and it gets no new place.
  void forget(const std::string& connection);
  std::size_t in_flight() const;

  // The answer to a call beyond the bounds.
  static grpc::Status exhausted_status();

 private:
  mutable std::mutex mutex_;
  const std::size_t total_limit_;
  const std::size_t per_connection_limit_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_connection_;
  // Forgotten connections: places still to be given back (and ignored).
  std::unordered_map<std::string, std::size_t> forgotten_;
};

// One call's place in the budget, given back once: when its handler has
// answered, when the client cancels it before its handler started, or at
// the latest when grpc++ is done with the call (which can be much later
// while grpc++ works through a backlog of calls). Any thread.
class BudgetPlace {
 public:
  BudgetPlace(std::shared_ptr<CallBudget> budget, std::string connection)
      : budget_(std::move(budget)), connection_(std::move(connection)) {}
  ~BudgetPlace() { give_back(); }
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;
  void give_back() {
    if (!held_.exchange(false)) return;
    budget_->give_back(connection_);
  }

 private:
  std::atomic<bool> held_{true};
  std::shared_ptr<CallBudget> budget_;
  std::string connection_;
};

// What the calls of the HTTP/2 side tell about their connections: streams
// the client reset before they were answered count towards closing the
// connection (see net::ResetRule), and ended calls towards handing memory
// back (CallChurn). Any thread.
class CallChurn {
 public:
  // `connections` may be null (no connection is ever closed); the places
  // of a closed connection's calls in `budget` are given back at once.
  explicit CallChurn(std::shared_ptr<net::Http2Connections> connections = nullptr,
                     std::shared_ptr<CallBudget> budget = nullptr);

  // The connection a call on `peer` (grpc++'s peer text) came on, as the
  // budget counts it: empty for in-process (gRPC-Web) calls, which share
  // one peer but never a connection.
  std::string connection_of(const std::string& peer) const;
  // A call on `peer` the client cancelled; `answered`: whether anything
  // had been sent on it; `connection`: as connection_of gave it.
  void cancelled(std::string_view peer, const std::string& connection, bool answered);
  void ended() { ended_.fetch_add(1, std::memory_order_relaxed); }
  // Calls ended so far.
  std::uint64_t ended_count() const { return ended_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<net::Http2Connections> connections_;
  std::shared_ptr<CallBudget> budget_;
  std::atomic<std::uint64_t> ended_{0};
  std::mutex mutex_;
  console::RepeatedLine closed_line_;
  console::RepeatedLine::Clock::time_point last_closed_{};
};

// The status of calls ended by a stop, over HTTP/2 and gRPC-Web alike.
grpc::Status shutting_down_status();

// The grpc++ generic service: every call on the port arrives here.
class GenericService : public grpc::CallbackGenericService {
 public:
  GenericService(const Router& router, boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
                 std::shared_ptr<CallBudget> budget = std::make_shared<CallBudget>(),
                 std::shared_ptr<CallChurn> churn = std::make_shared<CallChurn>())
      : router_(router), ex_(std::move(ex)), open_(std::move(open)), budget_(std::move(budget)),
        churn_(std::move(churn)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const Router& router_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCalls> open_;
  std::shared_ptr<CallBudget> budget_;
  std::shared_ptr<CallChurn> churn_;
};

class CallReactor : public grpc::ServerGenericBidiReactor, public CallSink {
 public:
  // `guard` (may be null) is checked before the request is read.
  // A unary call (`budget` given) holds a place in the budget until it is done.
  CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run, const Router::Guard* guard,
              boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
              std::shared_ptr<CallBudget> budget, std::shared_ptr<CallChurn> churn);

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
  // Tells the churn, once, that the client reset this call.
  void count_reset();

  grpc::GenericCallbackServerContext* ctx_;
  const Router::Run* run_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCalls> open_;
  std::shared_ptr<CallState> state_;
  std::shared_ptr<BudgetPlace> place_;  // set when this call took a place
  std::atomic<bool> started_{false};     // the handler has been started
  std::atomic<bool> reset_counted_{false};  // counted as reset by its client
  std::shared_ptr<CallChurn> churn_;
  std::string peer_;
  std::string connection_;
  Metadata metadata_;
  grpc::ByteBuffer request_;
};

}  // namespace vantro
