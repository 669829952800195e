#include "server/call_reactor.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/messages.hpp"

namespace vantro {

grpc::Status Router::decode_error() {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(messages::undecodable_request));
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
  if (forgotten_.contains(connection)) return false;
  if (!connection.empty()) {
    auto& n = per_connection_[connection];
    if (n >= per_connection_limit_) return false;
    ++n;
  }
  ++total_;
  return true;
}

void CallBudget::give_back(const std::string& connection) {
  std::lock_guard lock(mutex_);
  if (auto it = forgotten_.find(connection); it != forgotten_.end()) {
    if (--it->second == 0) forgotten_.erase(it);
    return;
  }
  --total_;
  if (!connection.empty()) {
    auto it = per_connection_.find(connection);
    if (it != per_connection_.end() && --it->second == 0) per_connection_.erase(it);
  }
}

void CallBudget::forget(const std::string& connection) {
  std::lock_guard lock(mutex_);
  auto it = per_connection_.find(connection);
  if (connection.empty() || it == per_connection_.end()) return;
  total_ -= it->second;
  forgotten_[connection] += it->second;
  per_connection_.erase(it);
}

CallChurn::CallChurn(std::shared_ptr<net::Http2Connections> connections, std::shared_ptr<CallBudget> budget)
    : connections_(std::move(connections)),
      budget_(std::move(budget)),
      closed_line_(console::Stream::err, std::string(messages::fast_resets_closed)) {}

std::string CallChurn::connection_of(const std::string& peer) const {
  if (peer.empty() || peer.starts_with("inproc")) return {};
  if (!connections_) return peer;
  // Descriptors come back: the number keeps a later connection apart.
  // Calls on connections already closed (or never known) share one share.
  const auto id = connections_->id_of(peer);
  return id ? peer + "#" + std::to_string(id) : "closed";
}

void CallChurn::cancelled(std::string_view peer, const std::string& connection, bool answered) {
  if (answered || !connections_) return;
  const auto client = connections_->note_early_reset(peer);
  if (!client) return;
  if (budget_) budget_->forget(connection);
  const auto& rule = connections_->rule();
  const auto now = console::RepeatedLine::Clock::now();
  std::lock_guard lock(mutex_);
  // One line per wave of such clients: a quiet spell as long as the rule's
  // window ends the wave.
  if (now - last_closed_ >= rule.window) closed_line_.clear();
  last_closed_ = now;
  closed_line_.report([&] {
    return messages::fast_reset_closed(client->to_string(), rule.resets,
                                       std::chrono::duration_cast<std::chrono::seconds>(rule.window).count());
  });
}

std::size_t CallBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return total_;
}

grpc::Status CallBudget::exhausted_status() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(messages::too_many_calls));
}

grpc::Status shutting_down_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(messages::shutting_down));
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
                         router_.is_unary(method) ? budget_ : nullptr, churn_);
}

CallReactor::CallReactor(grpc::GenericCallbackServerContext* ctx, const Router::Run* run, const Router::Guard* guard,
                         boost::asio::any_io_executor ex, std::shared_ptr<OpenCalls> open,
                         std::shared_ptr<CallBudget> budget, std::shared_ptr<CallChurn> churn)
    : ctx_(ctx), run_(run), ex_(std::move(ex)), open_(std::move(open)),
      state_(std::make_shared<CallState>(this)), churn_(std::move(churn)), peer_(ctx->peer()),
      connection_(churn_->connection_of(peer_)) {
  open_->add(state_);
  if (ctx_->IsCancelled()) {
    // Reset before it got here (grpc++ tells OnCancel later, often after
    // thousands more such calls): counted now, answered with nothing.
    count_reset();
    state_->finish(grpc::Status::CANCELLED);
    return;
  }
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
    if (!budget->take(connection_)) {
      state_->finish(CallBudget::exhausted_status());
      return;
    }
    place_ = std::make_shared<BudgetPlace>(std::move(budget), connection_);
  }
  StartRead(&request_);
}

void CallReactor::count_reset() {
  if (reset_counted_.exchange(true)) return;
  churn_->cancelled(peer_, connection_, state_->sent_anything());
}

void CallReactor::OnReadDone(bool ok) {
  if (!ok) {
    // The client reset the stream (or ended it without a request). Counted
    // here: once this call is finished, grpc++ no longer reports the reset
    // through OnCancel.
    if (place_) place_->give_back();
    count_reset();
    state_->finish(grpc::Status(grpc::StatusCode::INTERNAL, std::string(messages::missing_request)));
    return;
  }
  started_ = true;
  // The handler's end gives the place back (its answer is on its way).
  boost::asio::co_spawn(ex_, (*run_)(std::move(metadata_), std::move(request_), state_),
                        [place = place_](const std::exception_ptr&) {
                          if (place) place->give_back();
                        });
}

void CallReactor::OnWriteDone(bool ok) { state_->on_write_done(ok); }

void CallReactor::OnCancel() {
  count_reset();
  state_->on_cancel();
  // No handler runs for it (one that starts now sees the call over).
  if (place_ && !started_) place_->give_back();
}

void CallReactor::OnDone() {
  state_->on_done();
  open_->remove(state_);
  if (place_) place_->give_back();
  churn_->ended();
  delete this;
}

}  // namespace vantro
