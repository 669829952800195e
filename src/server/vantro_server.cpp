#include "server/vantro_server.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include "core/console.hpp"
#include "core/exit_hooks.hpp"
#include "net/front_door.hpp"
#include "server/control_key.hpp"
#include "server/http_services.hpp"
#include "server/idle_sessions.hpp"
#include "server/memory_upkeep.hpp"
#include "server/messages.hpp"
#include "server/runtime.hpp"
#include "server/services.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vantro {
namespace {

// Streams one HTTP/2 connection may have open at once.
constexpr int kMaxConcurrentStreams = 1000;
// How long a graceful shutdown waits for open calls before ending them.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long calls ended by the shutdown get to deliver their status before
// grpc++ cancels what is left.
constexpr auto kFinishGrace = std::chrono::seconds(2);

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Runs blocking work on a thread of its own and resumes the coroutine when it
// is done, so io threads never block on it.
// `work` is taken by reference: GCC 12 can destroy a temporary twice when
// it is part of a co_await expression, so callers pass a named one.
asio::awaitable<void> run_off_io(const std::function<void()>& work) {
  auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
  std::thread t([work, bell] {
    work();
    bell->ring();
  });
  co_await bell->wait();
  t.join();
}

// Waits until no call is open or `until` has passed; true when none is
// open. Run it on a strand: it races a doorbell against a timer.
asio::awaitable<bool> wait_for_no_calls(std::shared_ptr<OpenCalls> calls,
                                        std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(ex);
  calls->watch(bell);
  asio::steady_timer timer(ex);
  while (calls->size() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_at(until);
    using namespace asio::experimental::awaitable_operators;
    co_await (bell->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return true;
}

// Everything one serve() brings up. Torn down either by serve() itself or,
// if the process exits first, by the exit hook.
struct Serving {
  Router router;
  std::shared_ptr<OpenCalls> open_calls = std::make_shared<OpenCalls>();
  // HTTP/2 connections after the hand-over, and what their calls tell of them.
  std::shared_ptr<net::Http2Connections> http2 = std::make_shared<net::Http2Connections>();
  std::shared_ptr<CallBudget> budget = std::make_shared<CallBudget>();
  std::shared_ptr<CallChurn> churn = std::make_shared<CallChurn>(http2, budget);
  std::unique_ptr<GenericService> service;
  std::unique_ptr<grpc::Server> grpc_server;
  std::shared_ptr<net::FrontDoor> door;
  std::shared_ptr<net::GrpcWebGateway> gateway;
  std::mutex mutex;
  bool stopped = false;

  // Stops accepting: no new connection, no new call over either protocol.
  // Calls in flight run on.
  void close_doors() {
    if (door) door->close();
    if (gateway) gateway->close();
    open_calls->close();
  }

  // Shuts grpc++ down with `deadline` and frees it. Idempotent; any non-io
  // thread.
  void stop(std::chrono::system_clock::time_point deadline) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    close_doors();
    if (gateway) gateway->shutdown();
    grpc_server->Shutdown(deadline);
    grpc_server->Wait();
    gateway.reset();  // releases the in-process channel before the server goes
    grpc_server.reset();
  }
};

// Stops everything at once, off the io threads.
asio::awaitable<void> stop_now(std::shared_ptr<Serving> serving) {
  // Named: see run_off_io.
  const std::function<void()> stop = [serving] { serving->stop(std::chrono::system_clock::now()); };
  co_await run_off_io(stop);
}

// The routes of both services; the controller's behind the control key when
// one is set.
void add_routes(Router& router, const std::shared_ptr<VantroServer>& server) {
  add_viewer_routes(router, server);
  add_controller_routes(router, server);
  if (server->config().control_key) {
    router.guard(kControllerService, [key = *server->config().control_key](const Metadata& md) {
      return check_control_key(key, md);
    });
  }
}

// Builds and starts grpc++ with the generic service, then the gRPC-Web
// gateway over its in-process channel. False when grpc++ does not start.
bool start_grpc(Serving& serving, const Config& config, const net::Http1Limits& limits) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(serving.service.get());
  // Streams open at once on one HTTP/2 connection: a proxy or dashboard
  // carries many viewers on one. Unary calls in flight are bounded apart
  // (CallBudget).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  serving.grpc_server = builder.BuildAndStart();
  if (!serving.grpc_server) return false;
  serving.gateway = make_grpc_web_gateway(
      *serving.grpc_server, page_cors_policy(config.frontend_port, config.cors_origins), limits);
  return true;
}

// The gRPC port's front door: HTTP/2 goes to grpc++, HTTP/1.1 to the
// gateway for as long as it is there.
std::shared_ptr<net::FrontDoor> make_front_door(Serving& serving, asio::any_io_executor ex,
                                                std::chrono::milliseconds sniff) {
  std::weak_ptr<net::GrpcWebGateway> gateway = serving.gateway;
  return std::make_shared<net::FrontDoor>(
      ex, *serving.grpc_server,
      [gateway](tcp::socket socket, std::chrono::steady_clock::time_point accepted, net::ConnectionSlot slot) {
        if (auto g = gateway.lock()) g->serve(std::move(socket), accepted, std::move(slot));
      },
      sniff, net::ConnectionCaps{}, serving.http2);
}

// Graceful: open calls, over HTTP/2 and gRPC-Web alike, get a grace period
// to end on their own; those still open are then ended with UNAVAILABLE
// (viewer streams never end on their own) and get a moment to deliver it.
asio::awaitable<void> let_calls_end(std::shared_ptr<OpenCalls> open_calls, asio::any_io_executor ex) {
  auto strand = asio::make_strand(ex);
  const auto grace_end = std::chrono::steady_clock::now() + kShutdownGrace;
  auto wait_until = [open_calls](std::chrono::steady_clock::time_point until) {
    return [open_calls, until]() { return wait_for_no_calls(open_calls, until); };
  };
  const auto within_grace = wait_until(grace_end);
  if (!co_await asio::co_spawn(strand, within_grace, asio::use_awaitable)) {
    open_calls->finish_all(shutting_down_status());
    const auto delivered = wait_until(std::chrono::steady_clock::now() + kFinishGrace);
    co_await asio::co_spawn(strand, delivered, asio::use_awaitable);
  }
}

// Takes serving down once the shutdown signal has come (`signalled`) or its
// sender is gone. grpc++'s own shutdown comes last: it cancels in-process
// (gRPC-Web) calls the moment it starts.
asio::awaitable<ServeStatus> wind_down(std::shared_ptr<Serving> serving, asio::any_io_executor ex,
                                       bool signalled) {
  serving->close_doors();
  ServeStatus result;
  if (!signalled) {
    // The Python Server is gone without a stop: the gRPC side ends on the
    // spot, open connections are not waited for.
    result = ServeError{ServeErrorKind::NoShutdownSignal, std::string(messages::no_shutdown_signal)};
    serving->open_calls->finish_all(shutting_down_status());
  } else {
    co_await let_calls_end(serving->open_calls, ex);
  }
  co_await stop_now(serving);
  co_return result;
}

}  // namespace

VantroServer::VantroServer(Config config, WatchReceiver<bool> shutdown)
    : config_(std::move(config)), registry_(std::make_shared<Registry>()), shutdown_(std::move(shutdown)) {}

std::shared_ptr<VantroServer> VantroServer::new_with_shutdown(Config config, WatchReceiver<bool> shutdown) {
  return std::shared_ptr<VantroServer>(new VantroServer(std::move(config), std::move(shutdown)));
}

asio::any_io_executor VantroServer::executor() const { return Runtime::get().executor(); }

asio::awaitable<ServeStatus> VantroServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config_.host, ec);
  if (ec) co_return ServeError{ServeErrorKind::InvalidHost, messages::invalid_host(config_.host, ec.message())};
  tcp::endpoint grpc_endpoint(address, config_.port);
  tcp::endpoint file_endpoint(address, config_.frontend_port);
  console::out(messages::grpc_listening(endpoint_text(grpc_endpoint)));
  console::out(messages::files_served(endpoint_text(file_endpoint)));

  auto serving = std::make_shared<Serving>();
  add_routes(serving->router, shared_from_this());
  serving->service = std::make_unique<GenericService>(serving->router, ex, serving->open_calls,
                                                      serving->budget, serving->churn);

  // Connection caps, not the default descriptor limit, bound what clients hold.
  net::raise_descriptor_limit();
  const auto timeouts = http_timeouts();
  start_file_service(ex, file_endpoint, config_.frontend_dir, timeouts.http1);
  if (!start_grpc(*serving, config_, timeouts.http1)) {
    co_return ServeError{ServeErrorKind::StartFailed, std::string(messages::grpc_build_failed)};
  }
  serving->door = make_front_door(*serving, ex, timeouts.sniff);
  if (auto bind_ec = serving->door->listen(grpc_endpoint)) {
    co_await stop_now(serving);
    co_return ServeError{ServeErrorKind::BindFailed,
                           messages::bind_failed(endpoint_text(grpc_endpoint), bind_ec.message())};
  }
  serving->door->start();
  // Idle sessions are looked for, and memory handed back, while this
  // serve() runs.
  auto looking = std::make_shared<std::atomic<bool>>(true);
  struct StopLooking {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopLooking() { flag->store(false); }
  } stop_looking{looking};
  asio::co_spawn(ex, trim_after_churn(serving->churn, looking), asio::detached);
  if (config_.session_idle_timeout) {
    asio::co_spawn(ex, tear_down_idle_sessions(shared_from_this(), std::chrono::duration<double>(
                                                                       *config_.session_idle_timeout),
                                               looking),
                   asio::detached);
  }

  // At process exit, everything grpc++ runs is stopped and freed before the
  // interpreter and static objects go away.
  auto hook = exit_hooks::add([serving] {
    serving->open_calls->finish_all(shutting_down_status());
    serving->stop(std::chrono::system_clock::now());
  });

  auto shutdown = shutdown_;  // its own clone, with what was seen at creation
  const bool signalled = co_await shutdown.changed();
  auto result = co_await wind_down(serving, ex, signalled);
  exit_hooks::remove(hook);
  co_return result;
}

}  // namespace vantro
