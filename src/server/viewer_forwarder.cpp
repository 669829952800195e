#include "server/viewer_forwarder.hpp"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/console.hpp"
#include "core/instance_info.hpp"
#include "graph/probes.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

using Clock = std::chrono::steady_clock;

// Writes one update into the viewer's current stream. A write the viewer has
// not accepted within `patience` is abandoned and counts as failed: a peer
// that keeps its connection open but stops reading (a sleeping phone, a
// half-open link) would otherwise hold the forwarder, and the viewer's
// record, for ever.
asio::awaitable<bool> send_update(const StreamSlot& slot, const pg::ViewerUpdate& update,
                                  Clock::duration patience) {
  auto stream = slot.current();
  if (!stream) co_return false;
  asio::steady_timer deadline(co_await asio::this_coro::executor, patience);
  deadline.async_wait([stream](boost::system::error_code ec) {
    if (!ec) stream->end_stalled();
  });
  grpc::ByteBuffer message = encode_message(update);
  const bool ok = co_await stream->write(std::move(message));
  deadline.cancel();
  co_return ok;
}

bool send_error(const StreamSlot& slot, const std::string& text) {
  auto stream = slot.current();
  if (!stream || stream->over()) return false;
  stream->finish(grpc::Status(grpc::StatusCode::INTERNAL, text));
  return true;
}

bool same_record(const std::weak_ptr<Viewer>& mine, const std::shared_ptr<Viewer>& other) {
  return !mine.owner_before(other) && !other.owner_before(mine);
}

}  // namespace

asio::awaitable<void> run_viewer_forwarder(ForwarderArgs a) {
  auto ex = co_await asio::this_coro::executor;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(a.config.heartbeat_interval));
  const std::string who = to_text(a.token) + " " + to_text(a.id);
  const Clock::duration patience = std::chrono::seconds(a.config.viewer_timeout);

  // One doorbell for the two event sources that are not timers, so the loop
  // waits for "something happened" and then looks; nothing is taken from a
  // source and dropped.
  auto bell = std::make_shared<Doorbell>(ex);
  a.shutdown.attach(bell);
  a.updates.attach(bell);

  pg::ViewerUpdate assignment;
  *assignment.mutable_assignment()->mutable_session_token() = a.token;
  *assignment.mutable_assignment()->mutable_instance_id() = a.id;
  co_await send_update(*a.stream_sender, assignment, patience);
  bool last_send_ok = true;
  std::uint64_t heartbeat_seq = 0;
  auto next_heartbeat = Clock::now() + interval;
  auto last_heartbeat_ok_at = Clock::now();
  bool updates_open = true;
  std::optional<ViewerItem> pending;
  // The choice only has to be fair, not unpredictable: a cheap seed will do.
  std::minstd_rand rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&a)));
  asio::steady_timer timer(ex);
  bool shutdown = false;

  for (;;) {
    // Wait until at least one event is ready.
    bool timer_due = false;
    for (;;) {
      // A change once seen stays an event until it is handled.
      if (!shutdown) shutdown = a.shutdown.poll().has_value();
      if (updates_open && !pending) {
        if (a.updates.try_recv(pending) == TryRecv::Closed) updates_open = false;  // stop watching it
      }
      timer_due = Clock::now() >= next_heartbeat;
      if (shutdown || pending || timer_due) break;
      using namespace asio::experimental::awaitable_operators;
      timer.expires_at(next_heartbeat);
      co_await (bell->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }

    // No event is favoured: pick one of the ready ones at random.
    int ready[3];
    int n = 0;
    if (shutdown) ready[n++] = 0;
    if (pending) ready[n++] = 1;
    if (timer_due) ready[n++] = 2;
    int event = ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];

    if (event == 0) {
      console::out("shutdown from open connection");
      co_return;
    }
    if (event == 1) {
      ViewerItem item = std::move(*pending);
      pending.reset();
      if (item.update) {
        last_send_ok = co_await send_update(*a.stream_sender, *item.update, patience);
        if (graph::probes::result_written && item.update->has_result()) {
          graph::probes::result_written(item.update->result(), last_send_ok);
        }
      } else {
        last_send_ok = send_error(*a.stream_sender, item.error);
      }
    } else {
      next_heartbeat = Clock::now() + interval;
      pg::ViewerUpdate hb;
      hb.mutable_heartbeat()->set_seq(heartbeat_seq);
      bool ok = co_await send_update(*a.stream_sender, hb, patience);
      if (ok) {
        last_heartbeat_ok_at = Clock::now();
      } else {
        auto unreachable = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_heartbeat_ok_at);
        if (static_cast<std::uint64_t>(unreachable.count()) > a.config.viewer_timeout) {
          console::err("can no longer send to " + who);
          bool removed = false;
          {
            std::unique_lock lock(a.viewers->mutex);
            auto it = a.viewers->map.find(a.id);
            if (it != a.viewers->map.end() && same_record(a.record, it->second)) {
              a.viewers->map.erase(it);
              removed = true;
            }
          }
          console::err((removed ? "removed " : "failed to remove ") + who);
          co_return;
        }
      }
      last_send_ok = ok;
      ++heartbeat_seq;
    }

    auto wanted = last_send_ok ? pg::CONNECTED : pg::NOT_CONNECTED;
    bool differs;
    {
      std::shared_lock lock(a.instance_info->mutex);
      differs = a.instance_info->info.status() != wanted;
    }
    if (differs) {
      std::unique_lock lock(a.instance_info->mutex);
      set_status(a.instance_info->info, wanted);
    }
  }
}

}  // namespace vantro
