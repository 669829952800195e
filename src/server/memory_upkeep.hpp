#pragma once
// Hands memory back to the system after churn of calls. glibc keeps what is
// freed for reuse, in one arena per thread that allocated it; after a burst
// of calls (a flood of streams reset at once, thousands a second) it would
// keep hundreds of MiB for good, mostly free but fragmented. Trimming while
// calls churn keeps the resident size near what is in use, and one trim
// after the churn ends gives the rest back. Other bursts (viewer records)
// ask for a trim through the same rounds.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/call_reactor.hpp"

namespace vantro {

// Calls that must end within one round for it to count as churn.
inline constexpr std::uint64_t kChurnPerRound = 200;
inline constexpr std::chrono::milliseconds kUpkeepRound{500};

// Whether a round trims: while calls churn and in the round after.
constexpr bool trim_due(std::uint64_t ended_this_round, std::uint64_t ended_last_round) {
  return ended_this_round >= kChurnPerRound || ended_last_round >= kChurnPerRound;
}

// Asks the next round to trim, e.g. once a burst of viewer records has gone.
// Any thread; never blocks.
void request_trim();

// Runs on the runtime's executor until `*serving` is false; each trim runs on
// a thread of its own (it walks every arena), never on an io thread.
boost::asio::awaitable<void> trim_after_churn(std::shared_ptr<const CallChurn> churn,
                                              std::shared_ptr<const std::atomic<bool>> serving);

}  // namespace vantro
