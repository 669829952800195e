// The viewer forwarder driven from many threads at once, on a stand-in
// transport that completes every write on a thread of its own (as grpc++
// runs reactor callbacks on its threads): updates from a producer thread,
// reconnections that replace the stream under a pending write, readers of
// the viewer's state, then shutdown. Built with ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/watch.hpp"
#include "server/registry.hpp"
#include "server/viewer_forwarder.hpp"

using namespace vantro;
namespace asio = boost::asio;
namespace pg = proto::grpc;
using namespace std::chrono_literals;

namespace {

// One thread that runs completions in order.
class Transport {
 public:
  Transport() : thread_([this] { run(); }) {}
  ~Transport() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Everything written to any call, in the order writes were started.
struct WriteLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<pg::ViewerUpdate> updates;
  std::vector<int> call_of;  // which call each update went to
};

// A call as the server's reactor would run it: writes complete (false once
// cancelled), finish and cancel are followed by exactly one "done".
class FakeCall : public CallSink {
 public:
  // `accepted`: how many writes the peer takes before it stops reading;
  // later writes complete only when the call is cancelled.
  FakeCall(int index, Transport& transport, WriteLog& log, int accepted = -1)
      : index_(index), accepted_(accepted), transport_(transport), log_(log),
        state_(std::make_shared<CallState>(this)) {}
  const std::shared_ptr<CallState>& state() const { return state_; }

  void start_write(const grpc::ByteBuffer* message) override {
    pg::ViewerUpdate u;
    EXPECT_TRUE(decode_message(*message, u));
    {
      std::lock_guard lock(log_.mutex);
      log_.updates.push_back(std::move(u));
      log_.call_of.push_back(index_);
    }
    log_.cv.notify_all();
    std::lock_guard lock(mutex_);
    ++writes_pending_;
    if (accepted_ >= 0 && writes_started_++ >= accepted_) {
      ++writes_stalled_;
      return;
    }
    transport_.post([this] {
      bool ok;
      {
        std::lock_guard lock(mutex_);
        ok = !cancelled_;
        --writes_pending_;
      }
      state_->on_write_done(ok);
      maybe_done();
    });
  }
  void start_write_and_finish(const grpc::ByteBuffer* message) override {
    start_write(message);
    finish(grpc::Status::OK);
  }
  void start_send_headers() override {}
  void finish(const grpc::Status& status) override {
    std::lock_guard lock(mutex_);
    ++finishes_;
    status_ = status.error_code();
    transport_.post([this] { maybe_done(); });
  }
  void cancel() override {
    int stalled;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      stalled = std::exchange(writes_stalled_, 0);
    }
    // Cancellation completes the writes the peer never took, as failed.
    for (int i = 0; i < stalled; ++i) {
      transport_.post([this] {
        {
          std::lock_guard lock(mutex_);
          --writes_pending_;
        }
        state_->on_write_done(false);
        maybe_done();
      });
    }
    transport_.post([this] {
      {
        std::lock_guard lock(mutex_);
        if (done_) return;  // no callback follows "done"
      }
      state_->on_cancel();
      maybe_done();
    });
  }

  // Waits until the call is done; its final status.
  std::optional<grpc::StatusCode> wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) return std::nullopt;
    EXPECT_EQ(finishes_, 1) << "call " << index_;
    return status_;
  }

 private:
  void maybe_done() {
    {
      std::lock_guard lock(mutex_);
      if (done_ || finishes_ == 0 || writes_pending_ > 0) return;
      done_ = true;
    }
    state_->on_done();
    cv_.notify_all();
  }

  const int index_;
  const int accepted_;
  int writes_started_ = 0;
  int writes_stalled_ = 0;
  Transport& transport_;
  WriteLog& log_;
  std::shared_ptr<CallState> state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int writes_pending_ = 0;
  int finishes_ = 0;
  bool cancelled_ = false;
  bool done_ = false;
  grpc::StatusCode status_ = grpc::StatusCode::UNKNOWN;
};

pg::ViewerUpdate numbered(std::uint64_t seq) {
  pg::ViewerUpdate u;
  u.mutable_result()->set_seq(seq);
  return u;
}

}  // namespace

TEST(ViewerForwarder, UpdatesReconnectionsAndShutdownFromManyThreads) {
  constexpr int kUpdates = 3000;
  constexpr int kReconnections = 60;
  // Declared first so it goes last: the calls' doorbells belong to it.
  asio::io_context io;
  WriteLog log;
  std::vector<std::unique_ptr<FakeCall>> calls;
  Transport transport;  // stopped (after running what is queued) before the calls go
  calls.push_back(std::make_unique<FakeCall>(0, transport, log));

  auto work = asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 3; ++i) io_threads.emplace_back([&] { io.run(); });

  auto session = std::make_shared<Session>(make_session_token("abcd"));
  const auto id = make_instance_id("1");
  auto [shutdown_tx, shutdown_rx] = make_watch<bool>(false);
  auto [updates_tx, updates_rx] = make_mpsc<ViewerItem>(1);
  auto viewer = std::make_shared<Viewer>();
  viewer->stream_sender = std::make_shared<StreamSlot>(calls[0]->state());
  viewer->instance_info = std::make_shared<SharedInstanceInfo>();
  viewer->instance_info->info.set_status(pg::NOT_CONNECTED);
  session->viewers.map[id] = viewer;

  Config config;
  config.heartbeat_interval = 0.002;  // heartbeats race with everything else
  ForwarderArgs args{session->token, id, viewer->stream_sender, std::move(shutdown_rx), std::move(updates_rx),
                     config, std::shared_ptr<ViewerMap>(session, &session->viewers), viewer->instance_info, viewer};
  std::promise<void> ended;
  asio::co_spawn(asio::make_strand(io), run_viewer_forwarder(std::move(args)), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended.set_value();
  });

  {
    // The assignment goes to the first stream before anything else happens.
    std::unique_lock lock(log.mutex);
    ASSERT_TRUE(log.cv.wait_for(lock, 30s, [&] { return !log.updates.empty(); }));
  }
  std::thread producer([&, tx = std::move(updates_tx)]() mutable {
    for (int i = 1; i <= kUpdates; ++i) ASSERT_TRUE(tx.send_blocking(ViewerItem{numbered(i), {}}));
  });
  std::thread reconnector([&] {
    for (int i = 1; i <= kReconnections; ++i) {
      auto next = std::make_unique<FakeCall>(i, transport, log);
      auto old = viewer->stream_sender->replace(next->state());
      {
        std::lock_guard lock(log.mutex);
        calls.push_back(std::move(next));
      }
      old->end_replaced();
      std::this_thread::sleep_for(1ms);  // pacing only: spreads the replacements over the run
    }
  });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto info = session->info();
      EXPECT_EQ(info.viewers_size(), 1);
      (void)viewer->info().status();
    }
  });

  producer.join();
  reconnector.join();
  {
    // The last update reaches a stream (none is pending any more).
    std::unique_lock lock(log.mutex);
    ASSERT_TRUE(log.cv.wait_for(lock, 30s, [&] {
      for (const auto& u : log.updates) {
        if (u.has_result() && u.result().seq() == kUpdates) return true;
      }
      return false;
    }));
  }
  ASSERT_TRUE(shutdown_tx.send(true));
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  reading = false;
  reader.join();

  // The forwarder is sequential: across every stream, writes start in
  // order, the assignment first, each update at most once.
  {
    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.updates.empty());
    EXPECT_TRUE(log.updates.front().has_assignment());
    EXPECT_EQ(log.call_of.front(), 0);
    std::uint64_t last_seq = 0;
    int last_call = 0;
    std::size_t results = 0;
    for (std::size_t i = 0; i < log.updates.size(); ++i) {
      EXPECT_GE(log.call_of[i], last_call) << "a write went to a replaced stream";
      last_call = log.call_of[i];
      if (!log.updates[i].has_result()) continue;
      EXPECT_GT(log.updates[i].result().seq(), last_seq);
      last_seq = log.updates[i].result().seq();
      ++results;
    }
    // Only a write pending at a replacement may be lost.
    EXPECT_GE(results, static_cast<std::size_t>(kUpdates - kReconnections));
  }
  // Every replaced stream ended (OK, or CANCELLED under a pending write).
  for (int i = 0; i < kReconnections; ++i) {
    auto status = calls[i]->wait_done(10s);
    ASSERT_TRUE(status) << "call " << i << " never ended";
    EXPECT_TRUE(*status == grpc::StatusCode::OK || *status == grpc::StatusCode::CANCELLED) << *status;
  }
  // The current stream ends with OK once the viewer record goes.
  session->viewers.map.clear();
  viewer.reset();
  EXPECT_EQ(calls[kReconnections]->wait_done(10s), grpc::StatusCode::OK);

  work.reset();
  for (auto& t : io_threads) t.join();
}

// A viewer that stops reading without closing its connection: the write it
// never takes is abandoned after the viewer time-out, its stream is reset,
// and the forwarder gives up and removes the record. Whether the peer stops
// before the assignment or after a few heartbeats.
TEST(ViewerForwarder, ViewerThatStopsReadingIsGivenUpAfterTheTimeout) {
  for (int accepted : {0, 3}) {
    SCOPED_TRACE(accepted);
    asio::io_context io;
    WriteLog log;
    std::unique_ptr<FakeCall> owned;
    Transport transport;  // stopped before the call goes
    owned = std::make_unique<FakeCall>(0, transport, log, accepted);
    FakeCall& call = *owned;
    auto work = asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });

    auto session = std::make_shared<Session>(make_session_token("abcd"));
    const auto id = make_instance_id("1");
    auto [shutdown_tx, shutdown_rx] = make_watch<bool>(false);
    auto [updates_tx, updates_rx] = make_mpsc<ViewerItem>(1);
    auto viewer = std::make_shared<Viewer>();
    viewer->stream_sender = std::make_shared<StreamSlot>(call.state());
    viewer->instance_info = std::make_shared<SharedInstanceInfo>();
    viewer->instance_info->info.set_status(pg::NOT_CONNECTED);
    session->viewers.map[id] = viewer;

    Config config;
    config.heartbeat_interval = 0.05;
    config.viewer_timeout = 1;
    ForwarderArgs args{session->token, id, viewer->stream_sender, std::move(shutdown_rx),
                       std::move(updates_rx), config, std::shared_ptr<ViewerMap>(session, &session->viewers),
                       viewer->instance_info, viewer};
    std::promise<void> ended;
    asio::co_spawn(asio::make_strand(io), run_viewer_forwarder(std::move(args)), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended.set_value();
    });

    // No shutdown is sent: only give-up ends the forwarder.
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready) << "the forwarder waits for ever";
    EXPECT_TRUE(session->viewers.map.empty()) << "the record was not removed";
    EXPECT_EQ(call.wait_done(10s), grpc::StatusCode::CANCELLED);
    {
      std::lock_guard lock(log.mutex);
      // The writes the peer took, then the one it never took; nothing after.
      EXPECT_EQ(log.updates.size(), static_cast<std::size_t>(accepted + 1));
    }
    viewer.reset();
    work.reset();
    io_thread.join();
  }
}
