#include "server/idle_sessions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/console.hpp"
#include "server/device_work.hpp"
#include "server/messages.hpp"
#include "server/session_graph.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

bool has_connected_viewer(const Session& session) {
  std::shared_lock lock(session.viewers.mutex);
  return std::any_of(session.viewers.map.begin(), session.viewers.map.end(),
                     [](const auto& entry) { return entry.second->info().status() == pg::CONNECTED; });
}

// Takes the sessions idle since before `cutoff` out of the registry.
std::vector<std::shared_ptr<Session>> take_idle(Registry& registry, Session::Clock::time_point cutoff) {
  std::vector<std::shared_ptr<Session>> idle;
  std::unique_lock lock(registry.mutex);
  for (auto it = registry.sessions.begin(); it != registry.sessions.end();) {
    Session& session = *it->second;
    if (has_connected_viewer(session)) session.touch();
    if (session.last_active() < cutoff) {
      idle.push_back(std::move(it->second));
      it = registry.sessions.erase(it);
    } else {
      ++it;
    }
  }
  return idle;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

asio::awaitable<void> tear_down_idle_sessions(std::shared_ptr<VantroServer> server,
                                              std::chrono::duration<double> timeout,
                                              std::shared_ptr<const std::atomic<bool>> serving) {
  const auto wait = std::chrono::duration_cast<Session::Clock::duration>(timeout);
  // A few looks per time-out, so a session goes soon after its time is up,
  // but never more often than 20 a second nor less than every 5 s.
  const auto round = std::clamp<Session::Clock::duration>(wait / 4, std::chrono::milliseconds(50),
                                                          std::chrono::seconds(5));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string timeout_text = seconds_text(timeout.count());
  while (serving->load()) {
    timer.expires_after(round);
    co_await timer.async_wait(asio::use_awaitable);
    if (!serving->load()) break;
    // A viewer seen connected a round ago may have left just after that
    // look: a round more makes sure it has been gone for the whole time.
    auto idle = take_idle(server->registry(), Session::Clock::now() - wait - round);
    for (auto& session : idle) {
      auto teardown = std::make_shared<Teardown>(take_everything(*session));
      const std::string stopped = teardown->summary();
      const auto stop = [teardown] {
        teardown->run();
        return true;
      };
      co_await run_device_work(stop);
      console::out(messages::session_idle(to_text(session->token), timeout_text, stopped));
    }
  }
}

}  // namespace vantro
