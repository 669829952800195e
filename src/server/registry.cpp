#include "server/registry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "core/console.hpp"
#include "core/repeated_line.hpp"
#include "server/device_work.hpp"
#include "server/messages.hpp"
#include "server/session_graph.hpp"

namespace asio = boost::asio;

namespace vantro {

google::protobuf::Timestamp now_timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  return ts;
}

StreamSlot::~StreamSlot() {
  // Every sender of the stream is gone: it ends normally.
  if (stream_) stream_->finish(grpc::Status::OK);
}

std::shared_ptr<CallState> StreamSlot::current() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

std::shared_ptr<CallState> StreamSlot::replace(std::shared_ptr<CallState> next) {
  std::lock_guard lock(mutex_);
  std::swap(stream_, next);
  return next;
}

proto::grpc::InstanceInfo Viewer::info() const {
  std::shared_lock lock(instance_info->mutex);
  return instance_info->info;
}

Session::Session(proto::grpc::SessionToken t)
    : token(std::move(t)), started(now_timestamp()), last_active_(Clock::now().time_since_epoch().count()) {}

void Session::touch() { last_active_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

Session::Clock::time_point Session::last_active() const {
  return Clock::time_point(Clock::duration(last_active_.load(std::memory_order_relaxed)));
}

proto::grpc::SessionInfo Session::info() const {
  proto::grpc::SessionInfo out;
  {
    std::shared_lock lock(controllers.mutex);
    for (const auto& [id, c] : controllers.map) {
      std::shared_lock info_lock(c->instance_info->mutex);
      *out.add_controllers()->mutable_info() = c->instance_info->info;
    }
  }
  {
    std::shared_lock lock(viewers.mutex);
    for (const auto& [id, v] : viewers.map) *out.add_viewers()->mutable_info() = v->info();
  }
  *out.mutable_token() = token;
  *out.mutable_created_at() = started;
  return out;
}

std::shared_ptr<Session> Registry::get_or_create_locked(const proto::grpc::SessionToken& token) {
  auto& slot = sessions[token];
  if (!slot) slot = std::make_shared<Session>(token);
  slot->touch();
  return slot;
}

std::shared_ptr<Session> Registry::find_locked(const proto::grpc::SessionToken& token) const {
  auto it = sessions.find(token);
  return it == sessions.end() ? nullptr : it->second;
}

Outcome<std::shared_ptr<Session>> Registry::lookup(const proto::grpc::SessionToken& token) const {
  std::shared_lock lock(mutex);
  if (auto s = find_locked(token)) {
    s->touch();
    return s;
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, messages::no_session(to_text(token)));
}

bool erase_viewer_record(ViewerMap& viewers, const proto::grpc::InstanceId& id, const std::weak_ptr<Viewer>& record) {
  std::unique_lock lock(viewers.mutex);
  auto it = viewers.map.find(id);
  // Compared by owner: `record` may have expired, and an expired handle
  // matches no live record.
  if (it == viewers.map.end() || record.owner_before(it->second) || it->second.owner_before(record)) return false;
  viewers.map.erase(it);
  return true;
}

std::string random_session_token() {
  // Rejection sampling keeps every letter equally likely: bytes at or above
  // 234 (= 9 * 26) are redrawn.
  std::string token;
  unsigned char buf[16];
  while (token.size() < 4) {
    ssize_t n = getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    for (ssize_t i = 0; i < n && token.size() < 4; ++i) {
      if (buf[i] < 234) token.push_back(SESSION_TOKEN_ALPHABET[buf[i] % 26]);
    }
  }
  return token;
}

namespace {

// A flood of new sessions meets these once per session it asks for. Never
// destroyed: a session may be created or dropped while the process exits.
console::RepeatedLine& dropped_sessions =
    *new console::RepeatedLine(console::Stream::out, std::string(messages::sessions_dropped));
console::RepeatedLine& session_refusals =
    *new console::RepeatedLine(console::Stream::err, std::string(messages::sessions_refused));

template <class K, class V>
bool empty(const LockedMap<K, V>& m) {
  std::shared_lock lock(m.mutex);
  return m.map.empty();
}

// No viewer record (a viewer that left keeps its record until it times out),
// no controller and nothing running.
bool unused(const Session& s) {
  return empty(s.viewers) && empty(s.controllers) && empty(s.inputs) && empty(s.outputs) && empty(s.analyzers) &&
         empty(s.subscriptions) && empty(s.lights);
}

// With `registry.mutex` write-locked: takes out the unused session named
// least recently, if one has gone unnamed since `cutoff`. The session
// is closed, so a controller call that looked it up just before adds
// nothing to it.
bool drop_unused_session_locked(Registry& registry, Session::Clock::time_point cutoff) {
  auto oldest = registry.sessions.end();
  for (auto it = registry.sessions.begin(); it != registry.sessions.end(); ++it) {
    const auto named = it->second->last_active();
    if (named < cutoff && (oldest == registry.sessions.end() || named < oldest->second->last_active()) &&
        unused(*it->second)) {
      oldest = it;
    }
  }
  if (oldest == registry.sessions.end()) return false;
  auto session = std::move(oldest->second);
  registry.sessions.erase(oldest);
  auto rest = std::make_shared<Teardown>(take_everything(*session));
  // Empty when it was looked at; something added since is stopped off
  // this thread (stopping blocks).
  if (!rest->summary().empty()) asio::post(device_work_executor(), [rest] { rest->run(); });
  dropped_sessions.report([&] { return messages::session_dropped(to_text(session->token)); });
  return true;
}

}  // namespace

grpc::Status session_room_locked(Registry& registry, const Config& config) {
  if (config.max_sessions) {
    if (registry.sessions.size() < *config.max_sessions) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, messages::too_many_sessions(*config.max_sessions));
  }
  if (registry.sessions.size() < config.session_ceiling) {
    dropped_sessions.clear();
    session_refusals.clear();
    return grpc::Status::OK;
  }
  const auto cutoff = Session::Clock::now() - std::chrono::seconds(config.viewer_timeout);
  if (drop_unused_session_locked(registry, cutoff)) {
    session_refusals.clear();
    return grpc::Status::OK;
  }
  const auto ceiling = std::to_string(config.session_ceiling);
  session_refusals.report([&] { return messages::sessions_full(ceiling); });
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, messages::sessions_busy(ceiling));
}

Outcome<proto::grpc::SessionToken> new_session(Registry& registry, const Config& config, std::string (*draw)()) {
  std::unique_lock lock(registry.mutex);
  auto n = registry.sessions.size();
  console::out(messages::session_count(n));
  if (auto room = session_room_locked(registry, config); !room.ok()) return room;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string token;
    try {
      token = draw();
    } catch (const std::exception&) {
      break;
    }
    auto t = make_session_token(std::move(token));
    if (registry.sessions.count(t)) continue;
    registry.sessions.emplace(t, std::make_shared<Session>(t));
    return t;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(messages::token_failed));
}

}  // namespace vantro
