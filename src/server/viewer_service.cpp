// The viewer service: Connect, Disconnect, UpdateSubscription, instance ids
// and the per-viewer forwarder.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/console.hpp"
#include "core/repeated_line.hpp"
#include "core/instance_info.hpp"
#include "server/memory_upkeep.hpp"
#include "server/messages.hpp"
#include "server/metadata.hpp"
#include "server/services.hpp"
#include "server/vantro_server.hpp"
#include "server/viewer_forwarder.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

std::string quoted(const pg::SessionToken& t) { return to_text(t); }
std::string quoted(const pg::InstanceId& i) { return to_text(i); }

// Viewers refused at the ceiling, once per viewer a flood asks for. Never
// destroyed, like the tally below.
console::RepeatedLine& viewer_refusals =
    *new console::RepeatedLine(console::Stream::err, std::string(messages::viewers_refused));

// With the session's viewer map locked: UNAVAILABLE when one more viewer
// would exceed the max_viewers limit; without that limit, RESOURCE_EXHAUSTED
// at the viewer ceiling. Applies to every new viewer, whether the server or
// the client chose its id.
grpc::Status viewer_room_locked(const Session& session, const Config& config) {
  const auto n = session.viewers.map.size();
  if (config.max_viewers) {
    if (n < *config.max_viewers) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, messages::too_many_viewers(*config.max_viewers));
  }
  if (n < config.viewer_ceiling) {
    viewer_refusals.clear();
    return grpc::Status::OK;
  }
  const auto ceiling = std::to_string(config.viewer_ceiling);
  viewer_refusals.report([&] { return messages::viewers_full(quoted(session.token), ceiling); });
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, messages::viewers_busy(quoted(session.token), ceiling));
}

// With the session's viewer map write-locked: the lowest free decimal id,
// or UNAVAILABLE at the max_viewers limit.
Outcome<pg::InstanceId> choose_viewer_id_locked(const Session& session, const Config& config) {
  auto n = session.viewers.map.size();
  if (auto room = viewer_room_locked(session, config); !room.ok()) return room;
  console::out(messages::viewer_count(quoted(session.token), n));
  for (std::size_t k = 1; k <= n + 1; ++k) {
    auto id = make_instance_id(std::to_string(k));
    if (!session.viewers.map.count(id)) return id;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(messages::instance_id_failed));
}

// Viewer records alive server-wide. glibc keeps freed memory for reuse, so
// after a flood of viewers had gone the server would keep its memory for
// good: once a burst of records is over (down to a quarter of a peak of
// `kTrimAfter` or more), the memory is given back to the system.
// Never destroyed: a record may go while the process exits.
struct RecordTally {
  std::mutex mutex;
  std::size_t live = 0;
  std::size_t peak = 0;
};
RecordTally& record_tally = *new RecordTally;
constexpr std::size_t kTrimAfter = 256;

std::shared_ptr<Viewer> new_viewer_record() {
  {
    std::lock_guard lock(record_tally.mutex);
    record_tally.peak = std::max(record_tally.peak, ++record_tally.live);
  }
  return std::shared_ptr<Viewer>(new Viewer, [](Viewer* record) {
    delete record;
    bool burst_over = false;
    {
      std::lock_guard lock(record_tally.mutex);
      --record_tally.live;
      if (record_tally.peak >= kTrimAfter && record_tally.live <= record_tally.peak / 4) {
        burst_over = true;
        record_tally.peak = record_tally.live;
      }
    }
    // Once per burst; the heap walk runs in the next upkeep round, off
    // the thread that let the last record go (often an io thread).
    if (burst_over) request_trim();
  });
}

// Registers a new viewer record and starts its forwarder. Viewer map
// write-locked by the caller.
void register_viewer_locked(VantroServer& server, const std::shared_ptr<Session>& owner, const pg::InstanceId& id,
                            std::shared_ptr<CallState> stream) {
  Session& session = *owner;
  console::out(messages::instance_connected(quoted(id), quoted(session.token)));
  auto [tx, rx] = make_mpsc<ViewerItem>(1);
  auto viewer = new_viewer_record();
  viewer->stream_sender = std::make_shared<StreamSlot>(std::move(stream));
  viewer->updates = std::move(tx);
  viewer->config = server.config();
  viewer->instance_info = std::make_shared<SharedInstanceInfo>();
  *viewer->instance_info->info.mutable_session_token() = session.token;
  *viewer->instance_info->info.mutable_instance_id() = id;
  viewer->instance_info->info.set_status(pg::NOT_CONNECTED);
  session.viewers.map[id] = viewer;

  ForwarderArgs args{session.token, id, viewer->stream_sender, server.shutdown_receiver(), std::move(rx),
                     server.config(), std::shared_ptr<ViewerMap>(owner, &session.viewers),
                     viewer->instance_info, viewer};
  // On a strand: the forwarder races its doorbell against a timer, and the
  // loser's cancellation must not run beside the loser's completion.
  asio::co_spawn(asio::make_strand(server.executor()), run_viewer_forwarder(std::move(args)), asio::detached);
}

asio::awaitable<void> connect(std::shared_ptr<VantroServer> server, const Metadata& md, pg::ViewerConnectRequest,
                              ServerStream stream) {
  const auto& config = server->config();
  auto& registry = server->registry();

  // Absent names choose themselves; present ones must be valid, or a
  // mistyped token would silently start a session of its own.
  auto given_token = get_optional_metadata(md, kSessionTokenKey);
  if (!given_token.ok()) {
    stream.finish(given_token.error());
    co_return;
  }
  auto given_id = get_optional_metadata(md, kInstanceIdKey);
  if (!given_id.ok()) {
    stream.finish(given_id.error());
    co_return;
  }
  pg::SessionToken token;
  if (given_token.value()) {
    token = make_session_token(std::move(*given_token.value()));
  } else {
    auto created = new_session(registry, config);
    if (!created.ok()) {
      stream.finish(created.error());
      co_return;
    }
    token = std::move(created.value());
  }
  std::optional<pg::InstanceId> supplied;
  if (given_id.value()) supplied = make_instance_id(std::move(*given_id.value()));

  std::shared_ptr<CallState> replaced;
  {
    // Choosing an id and registering the viewer happen under one registry
    // write lock, so two concurrent new viewers never share an id.
    std::unique_lock reg_lock(registry.mutex);
    if (!supplied) console::out(messages::new_instance_id(quoted(token)));
    // A client-chosen token names a session that may not exist yet: creating
    // it is bound by max_sessions like any other new session.
    auto session = registry.find_locked(token);
    if (!session) {
      if (auto room = session_room_locked(registry, config); !room.ok()) {
        stream.finish(room);
        co_return;
      }
      session = registry.get_or_create_locked(token);
    }
    std::unique_lock viewers_lock(session->viewers.mutex);
    pg::InstanceId id;
    if (supplied) {
      id = *supplied;
      // An id the session does not know is a new viewer: max_viewers applies.
      if (!session->viewers.map.count(id)) {
        if (auto room = viewer_room_locked(*session, config); !room.ok()) {
          stream.finish(room);
          co_return;
        }
      }
    } else {
      auto chosen = choose_viewer_id_locked(*session, config);
      if (!chosen.ok()) {
        stream.finish(chosen.error());
        co_return;
      }
      id = std::move(chosen.value());
    }
    console::out(messages::viewer_connect(quoted(token), quoted(id)));
    auto it = session->viewers.map.find(id);
    if (it != session->viewers.map.end()) {
      console::out(messages::instance_reconnected(quoted(id), quoted(token)));
      replaced = it->second->stream_sender->replace(stream.state());
      console::out(messages::exiting);
    } else {
      register_viewer_locked(*server, session, id, stream.state());
    }
  }
  // Outside every lock: the old stream is ended without waiting on its client.
  if (replaced) replaced->end_replaced();
  // A reconnected viewer gets no new assignment: tell it at once that its
  // stream is open instead of with the next heartbeat.
  stream.state()->send_headers();
  co_return;
}

asio::awaitable<Outcome<pg::Empty>> disconnect(std::shared_ptr<VantroServer> server, const Metadata& md,
                                               pg::ViewerDisconnectRequest) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  const auto& [token, id] = who.value();
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  {
    std::unique_lock lock(session.value()->viewers.mutex);
    if (session.value()->viewers.map.erase(id) == 0) {
      co_return grpc::Status(grpc::StatusCode::NOT_FOUND, messages::no_viewer_instance(quoted(id)));
    }
  }
  console::out(messages::viewer_disconnect(quoted(token), quoted(id)));
  co_return pg::Empty();
}

asio::awaitable<Outcome<pg::Empty>> update_subscription(const Metadata& md, pg::UpdateSubscriptionRequest) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  console::out(messages::update_subscription(quoted(who.value().first), quoted(who.value().second)));
  co_return pg::Empty();
}

}  // namespace

void add_viewer_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kViewerService;
  router.server_stream<pg::ViewerConnectRequest>(
      base + "Connect", [server](const Metadata& md, pg::ViewerConnectRequest req, ServerStream stream) {
        return connect(server, md, std::move(req), std::move(stream));
      });
  router.unary<pg::ViewerDisconnectRequest, pg::Empty>(
      base + "Disconnect",
      [server](const Metadata& md, pg::ViewerDisconnectRequest req) { return disconnect(server, md, req); });
  router.unary<pg::UpdateSubscriptionRequest, pg::Empty>(
      base + "UpdateSubscription",
      [](const Metadata& md, pg::UpdateSubscriptionRequest req) { return update_subscription(md, req); });
}

}  // namespace vantro
