#include "server/call_reactor.hpp"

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
  return new CallReactor(ctx, router_.find(ctx->method()), ex_, open_);
}

CallReactor::CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run,
                         boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open)
    : ctx_(ctx), run_(run), ex_(std::move(ex)), open_(std::move(open)),
      state_(std::make_shared<CallState>(this)) {
  open_->add(state_);
  if (open_->closed()) {
    // A stop is under way: calls already open get their grace, new ones
    // are turned away (as a connection told to go away would be).
    state_->finish(shutting_down_status());
    return;
  }
  if (!run_) {
    // Unknown service or method: answered at once, the request is not read.
    state_->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  StartRead(&request_);
}

void CallReactor::OnReadDone(bool ok) {
  if (!ok) {
    state_->finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
    return;
  }
  Metadata md;
  for (const auto& [k, v] : ctx_->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  boost::asio::co_spawn(ex_, (*run_)(std::move(md), std::move(request_), state_), boost::asio::detached);
}

void CallReactor::OnWriteDone(bool ok) { state_->on_write_done(ok); }

void CallReactor::OnCancel() { state_->on_cancel(); }

void CallReactor::OnDone() {
  state_->on_done();
  open_->remove(state_);
  delete this;
}

}  // namespace vantro
