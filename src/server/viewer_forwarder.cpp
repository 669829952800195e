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
#include "server/messages.hpp"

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

// The events a forwarder waits for.
enum class Event { shutdown, update, heartbeat };

// The loop state of one viewer's forwarder. Lives in the coroutine frame of
// run_viewer_forwarder, on its strand.
class Forwarder {
 public:
  Forwarder(ForwarderArgs args, const asio::any_io_executor& ex)
      : args_(std::move(args)),
        who_(to_text(args_.token) + " " + to_text(args_.id)),
        interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(args_.config.heartbeat_interval))),
        patience_(std::chrono::seconds(args_.config.viewer_timeout)),
        bell_(std::make_shared<Doorbell>(ex)),
        timer_(ex),
        // The choice only has to be fair, not unpredictable: a cheap seed will do.
        rng_(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this))) {
    // One doorbell for the two event sources that are not timers, so the
    // loop waits for "something happened" and then looks; nothing is taken
    // from a source and dropped.
    args_.shutdown.attach(bell_);
    args_.updates.attach(bell_);
  }

  asio::awaitable<void> run() {
    pg::ViewerUpdate assignment;
    *assignment.mutable_assignment()->mutable_session_token() = args_.token;
    *assignment.mutable_assignment()->mutable_instance_id() = args_.id;
    co_await send_update(*args_.stream_sender, assignment, patience_);
    last_send_ok_ = true;
    next_heartbeat_ = Clock::now() + interval_;
    last_heartbeat_ok_at_ = Clock::now();
    for (;;) {
      co_await wait_for_events();
      switch (pick_event()) {
        case Event::shutdown:
          console::out(messages::shutdown_from_connection);
          co_return;
        case Event::update:
          co_await forward_pending();
          break;
        case Event::heartbeat:
          if (!co_await beat()) {
            give_up();
            co_return;
          }
          break;
      }
      publish_state();
    }
  }

 private:
  // Returns once at least one event is ready. A change once seen stays an
  // event until it is handled.
  asio::awaitable<void> wait_for_events() {
    for (;;) {
      if (!shutdown_) shutdown_ = args_.shutdown.poll().has_value();
      if (updates_open_ && !pending_) {
        // A closed queue is not watched any more.
        if (args_.updates.try_recv(pending_) == TryRecv::Closed) updates_open_ = false;
      }
      heartbeat_due_ = Clock::now() >= next_heartbeat_;
      if (shutdown_ || pending_ || heartbeat_due_) co_return;
      using namespace asio::experimental::awaitable_operators;
      timer_.expires_at(next_heartbeat_);
      co_await (bell_->wait() || timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }

  // No ready event is favoured: one of them at random.
  Event pick_event() {
    Event ready[3];
    int n = 0;
    if (shutdown_) ready[n++] = Event::shutdown;
    if (pending_) ready[n++] = Event::update;
    if (heartbeat_due_) ready[n++] = Event::heartbeat;
    return ready[std::uniform_int_distribution<int>(0, n - 1)(rng_)];
  }

  // An update is sent as is; an error text ends the current stream with it.
  asio::awaitable<void> forward_pending() {
    ViewerItem item = std::move(*pending_);
    pending_.reset();
    if (!item.update) {
      last_send_ok_ = send_error(*args_.stream_sender, item.error);
      co_return;
    }
    last_send_ok_ = co_await send_update(*args_.stream_sender, *item.update, patience_);
    if (graph::probes::result_written && item.update->has_result()) {
      graph::probes::result_written(item.update->result(), last_send_ok_);
    }
  }

  // Sends the next heartbeat. False when the viewer has been unreachable for
  // longer than the viewer time-out.
  asio::awaitable<bool> beat() {
    next_heartbeat_ = Clock::now() + interval_;
    pg::ViewerUpdate heartbeat;
    heartbeat.mutable_heartbeat()->set_seq(heartbeat_seq_);
    const bool ok = co_await send_update(*args_.stream_sender, heartbeat, patience_);
    if (ok) {
      last_heartbeat_ok_at_ = Clock::now();
    } else {
      const auto unreachable =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_heartbeat_ok_at_);
      if (static_cast<std::uint64_t>(unreachable.count()) > args_.config.viewer_timeout) co_return false;
    }
    last_send_ok_ = ok;
    ++heartbeat_seq_;
    co_return true;
  }

  void give_up() {
    console::err(messages::cannot_send_to(who_));
    const bool removed = erase_viewer_record(*args_.viewers, args_.id, args_.record);
    console::err(messages::viewer_removed(who_, removed));
  }

  // The viewer's published state follows the last send.
  void publish_state() {
    const auto wanted = last_send_ok_ ? pg::CONNECTED : pg::NOT_CONNECTED;
    bool differs;
    {
      std::shared_lock lock(args_.instance_info->mutex);
      differs = args_.instance_info->info.status() != wanted;
    }
    if (differs) {
      std::unique_lock lock(args_.instance_info->mutex);
      set_status(args_.instance_info->info, wanted);
    }
  }

  ForwarderArgs args_;
  const std::string who_;
  const Clock::duration interval_;
  const Clock::duration patience_;
  std::shared_ptr<Doorbell> bell_;
  asio::steady_timer timer_;
  std::minstd_rand rng_;

  bool last_send_ok_ = true;
  std::uint64_t heartbeat_seq_ = 0;
  Clock::time_point next_heartbeat_;
  Clock::time_point last_heartbeat_ok_at_;
  bool updates_open_ = true;
  std::optional<ViewerItem> pending_;
  bool shutdown_ = false;
  bool heartbeat_due_ = false;
};

}  // namespace

asio::awaitable<void> run_viewer_forwarder(ForwarderArgs args) {
  Forwarder forwarder(std::move(args), co_await asio::this_coro::executor);
  co_await forwarder.run();
}

}  // namespace vantro
