#include "server/registry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/console.hpp"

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
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "session " + to_text(token) + " does not exist");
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

grpc::Status session_room_locked(const Registry& registry, const Config& config) {
  if (config.max_sessions && registry.sessions.size() >= *config.max_sessions) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "maximum number of sessions (" + std::to_string(*config.max_sessions) + ") exceeded");
  }
  return grpc::Status::OK;
}

Outcome<proto::grpc::SessionToken> new_session(Registry& registry, const Config& config, std::string (*draw)()) {
  std::unique_lock lock(registry.mutex);
  auto n = registry.sessions.size();
  console::out("there are " + std::to_string(n) + " sessions");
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
  return grpc::Status(grpc::StatusCode::INTERNAL, "failed to generate a new session token");
}

}  // namespace vantro
