#pragma once
// Tears down sessions nobody uses: a session with no connected viewer and no
// controller call for the configured time is taken out of the registry and
// everything it runs is stopped (on the device pool), with one console line:
// "session "abcd" idle for 300 s: torn down, stopped 1 input stream, ...".
//
// Activity: every controller call that names the session, a viewer joining
// it, and every look (four per time-out, at most every 5 s) that finds one
// of its viewers CONNECTED. A session goes between one and one and a quarter
// time-outs after it was last active (at most 5 s late). A viewer that joins the token of a torn-down session later
// finds a new, empty session, as for any unknown token.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vantro {

class VantroServer;

// Runs on the runtime's executor until `*serving` is false (looked at on
// every round, so it ends within a round after the server stops serving).
boost::asio::awaitable<void> tear_down_idle_sessions(std::shared_ptr<VantroServer> server,
                                                     std::chrono::duration<double> timeout,
                                                     std::shared_ptr<const std::atomic<bool>> serving);

}  // namespace vantro
