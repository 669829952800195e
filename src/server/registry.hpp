#pragma once
// Sessions: the registry from token to session, and each session's maps of
// viewers, controllers and audio-graph nodes.
//
// Locks are std::shared_mutex, always taken outside in (registry, then one
// session map, then an entry, then locks inside the entry), held only for
// short synchronous sections or the blocking node work of a controller call,
// never across a coroutine suspension and never while waiting on a client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <google/protobuf/timestamp.pb.h>

#include "core/descriptors.hpp"
#include "core/mpsc.hpp"
#include "remote.pb.h"
#include "server/call.hpp"
#include "server/config.hpp"

namespace vantro {

namespace graph {
class AudioInputNode;
class AudioOutputNode;
class AnalyzerNode;
}  // namespace graph
namespace hardware {
class LightState;
}  // namespace hardware
class OwnedTask;

inline constexpr std::string_view SESSION_TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyz";

// A map guarded by its own lock; values are shared handles so that an entry
// can be used after the map lock is released.
template <class K, class V>
struct LockedMap {
  mutable std::shared_mutex mutex;
  std::unordered_map<K, std::shared_ptr<V>> map;
};

// The response stream a viewer is currently connected through. Replaced on
// reconnection; when the last handle goes away, the stream ends with OK.
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<CallState> stream) : stream_(std::move(stream)) {}
  ~StreamSlot();
  std::shared_ptr<CallState> current() const;
  // Installs `next` and returns the previous stream.
  std::shared_ptr<CallState> replace(std::shared_ptr<CallState> next);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CallState> stream_;
};

// An update for a viewer, or an error text that ends its current stream
// with INTERNAL.
struct ViewerItem {
  std::optional<proto::grpc::ViewerUpdate> update;
  std::string error;
};
using UpdateSender = MpscSender<ViewerItem>;
using UpdateReceiver = MpscReceiver<ViewerItem>;

struct SharedInstanceInfo {
  mutable std::shared_mutex mutex;
  proto::grpc::InstanceInfo info;
};

struct Viewer {
  std::shared_ptr<StreamSlot> stream_sender;
  UpdateSender updates;
  Config config;
  std::shared_ptr<SharedInstanceInfo> instance_info;

  proto::grpc::InstanceInfo info() const;
};

struct Controller {
  std::shared_ptr<StreamSlot> stream_sender;
  Config config;
  std::shared_ptr<SharedInstanceInfo> instance_info;
};

using ViewerMap = LockedMap<proto::grpc::InstanceId, Viewer>;

// A viewer's subscription to an analyzer: the forwarding task, owned by the
// session so that it can be ended. The record leaves the session when the
// task ends, on its own (the viewer or the analyzer went) or cancelled.
struct Subscription {
  proto::grpc::InstanceId viewer;
  proto::grpc::AudioAnalyzerDescriptor analyzer;
  std::shared_ptr<OwnedTask> task;
};

// Lights following an analyzer: the task that turns results into frames and
// the output that sends them (a light thread on a serial port, or a network
// sender).
struct LightConnection {
  std::string id;
  proto::grpc::AudioAnalyzerDescriptor analyzer;
  proto::grpc::Lights lights;  // as requested
  std::shared_ptr<hardware::LightState> state;
  std::shared_ptr<OwnedTask> task;
  // Stops the output and closes its device; may block (device pool).
  std::function<void()> stop_output;
};

// A session's maps are held in place (one allocation per session); a task
// that needs one of them past a lock holds it through the session (an
// aliasing handle). Map order, outside in: inputs, then outputs or
// analyzers, then an analyzer's subscriptions or lights.
struct Session {
  using Clock = std::chrono::steady_clock;
  explicit Session(proto::grpc::SessionToken token);

  proto::grpc::SessionToken token;
  google::protobuf::Timestamp started;
  LockedMap<proto::grpc::InstanceId, Controller> controllers;
  ViewerMap viewers;
  LockedMap<proto::grpc::AudioAnalyzerDescriptor, graph::AnalyzerNode> analyzers;
  LockedMap<proto::grpc::AudioInputDescriptor, graph::AudioInputNode> inputs;
  LockedMap<proto::grpc::AudioOutputDescriptor, graph::AudioOutputNode> outputs;
  LockedMap<std::uint64_t, Subscription> subscriptions;  // by a number of the session
  LockedMap<std::string, LightConnection> lights;         // by light connection id
  std::atomic<std::uint64_t> next_subscription = 1;
  std::atomic<std::uint64_t> next_light = 1;
  // Set once the session is torn down: checked under a map's write lock
  // before anything is registered, so nothing is added after the tear-down
  // emptied that map.
  std::atomic<bool> closed = false;

  proto::grpc::SessionInfo info() const;
  // A controller call or a viewer connection names the session now.
  void touch();
  Clock::time_point last_active() const;

 private:
  std::atomic<Clock::rep> last_active_;
};

struct Registry {
  mutable std::shared_mutex mutex;
  std::unordered_map<proto::grpc::SessionToken, std::shared_ptr<Session>> sessions;

  // With `mutex` held for writing: the session under `token`, created if
  // absent (no format check; the caller checks the limit first).
  std::shared_ptr<Session> get_or_create_locked(const proto::grpc::SessionToken& token);
  // With `mutex` held for reading or writing.
  std::shared_ptr<Session> find_locked(const proto::grpc::SessionToken& token) const;
  // Read-locks and looks the session up; NOT_FOUND "session "x" does not exist".
  Outcome<std::shared_ptr<Session>> lookup(const proto::grpc::SessionToken& token) const;
};

// With `registry.mutex` held for writing: UNAVAILABLE "maximum number of
// sessions (n) exceeded" when one more session would exceed `max_sessions`;
// without that limit, at `session_ceiling` an unused session is taken out
// to make room, else RESOURCE_EXHAUSTED "too many sessions (n); try again
// later". OK when there is room. Every new session passes this check,
// whoever chose its token.
grpc::Status session_room_locked(Registry& registry, const Config& config);

// Removes the viewer record under `id` if it is still `record`, not a newer
// one registered under the same id since; write-locks the map. True if it
// removed the record.
bool erase_viewer_record(ViewerMap& viewers, const proto::grpc::InstanceId& id, const std::weak_ptr<Viewer>& record);

// A fresh random token of 4 lower-case letters from the system's secure
// random source.
std::string random_session_token();

// Creates a session under a fresh token (prints "there are n sessions").
// UNAVAILABLE at the `max_sessions` limit, INTERNAL after 100 collisions.
// `draw` replaces the random source in tests.
Outcome<proto::grpc::SessionToken> new_session(Registry& registry, const Config& config,
                                               std::string (*draw)() = &random_session_token);

google::protobuf::Timestamp now_timestamp();

}  // namespace vantro
