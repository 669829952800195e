#include "server/call_reactor.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vantro {

grpc::Status Router::decode_error() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode request message");
}

void OpenCalls::add(const std::shared_ptr<CallState>& call) {
  std::lock_guard lock(mutex_);
  calls_.insert(call);
}

void OpenCalls::remove(const std::shared_ptr<CallState>& call) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    calls_.erase(call);
    bell = watcher_.lock();
  }
  if (bell) bell->ring();
}

void OpenCalls::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool OpenCalls::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void OpenCalls::watch(std::shared_ptr<Doorbell> bell) {
  std::lock_guard lock(mutex_);
  watcher_ = bell;
}

bool CallBudget::take(const std::string& connection) {
  std::lock_guard lock(mutex_);
  if (total_ >= total_limit_) return false;
  if (!connection.empty()) {
    auto& n = per_connection_[connection];
    if (n >= per_connection_limit_) return false;
    ++n;
  }
  ++total_;
  peak_ = std::max(peak_, total_);
  return true;
}

void CallBudget::give_back(const std::string& connection) {
  bool burst_over = false;
  {
    std::lock_guard lock(mutex_);
    --total_;
    if (!connection.empty()) {
      auto it = per_connection_.find(connection);
      if (it != per_connection_.end() && --it->second == 0) per_connection_.erase(it);
    }
    // glibc keeps freed memory for reuse; after a burst of calls it would
    // keep it for good.
    if (total_ == 0) {
      burst_over = peak_ >= kTrimAfter;
      peak_ = 0;
    }
  }
  if (burst_over) malloc_trim(0);
}

std::size_t CallBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return total_;
}

grpc::Status CallBudget::exhausted_status() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls in flight; try again later");
}

grpc::Status shutting_down_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down");
}

std::size_t OpenCalls::finish_all(const grpc::Status& status) {
  std::unordered_set<std::shared_ptr<CallState>> calls;
  {
    std::lock_guard lock(mutex_);
    calls = calls_;
  }
  for (const auto& c : calls) c->finish(status);
  return calls.size();
}

std::size_t OpenCalls::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

grpc::ServerGenericBidiReactor* GenericService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const auto& method = ctx->method();
  return new CallReactor(ctx, router_.find(method), router_.guard_for(method), ex_, open_,
                         router_.is_unary(method) ? budget_ : nullptr);
}

namespace {

// The connection a call came on, as the budget counts it: calls over
// HTTP/2 by their peer; in-process (gRPC-Web) calls share one peer but
// never one connection, so they count server-wide only.
std::string connection_of(const grpc::GenericCallbackServerContext& ctx) {
  auto peer = ctx.peer();
  if (peer.empty() || peer.starts_with("inproc")) return {};
  return peer;
}

}  // namespace

CallReactor::CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run, const Router::Guard* guard,
                         boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
                         std::shared_ptr<CallBudget> budget)
    : ctx_(ctx), run_(run), ex_(std::move(ex)), open_(std::move(open)),
      state_(std::make_shared<CallState>(this)) {
  open_->add(state_);
  if (open_->closed()) {
    // A stop is under way: calls already open get their grace, new ones
    // are turned away (as a connection told to go away would be).
    state_->finish(shutting_down_status());
    return;
  }
  for (const auto& [k, v] : ctx_->client_metadata()) {
    metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  if (guard) {
    // Refused callers are answered before their request is read: they
    // cost no decoding, start no work and learn nothing of the methods.
    if (auto refused = (*guard)(metadata_); !refused.ok()) {
      state_->finish(refused);
      return;
    }
  }
  if (!run_) {
    // Unknown service or method: answered at once, the request is not read.
    state_->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  if (budget) {
    auto connection = connection_of(*ctx);
    if (!budget->take(connection)) {
      state_->finish(CallBudget::exhausted_status());
      return;
    }
    budget_ = std::move(budget);
    connection_ = std::move(connection);
  }
  StartRead(&request_);
}

void CallReactor::OnReadDone(bool ok) {
  if (!ok) {
    state_->finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
    return;
  }
  boost::asio::co_spawn(ex_, (*run_)(std::move(metadata_), std::move(request_), state_), boost::asio::detached);
}

void CallReactor::OnWriteDone(bool ok) { state_->on_write_done(ok); }

void CallReactor::OnCancel() { state_->on_cancel(); }

void CallReactor::OnDone() {
  state_->on_done();
  open_->remove(state_);
  if (budget_) budget_->give_back(connection_);
  delete this;
}

}  // namespace vantro
