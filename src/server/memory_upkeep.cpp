/*
 * A coroutine wakes every round and reads the ended-call count. It trims when churn is seen this
 * round or was seen last round, or when request_trim set the shared flag. malloc_trim runs on a
 * thread of its own, while the coroutine waits on a doorbell.
 */
#include "server/memory_upkeep.hpp"

#include <malloc.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/doorbell.hpp"

namespace asio = boost::asio;

namespace vantro {

namespace {
std::atomic<bool> trim_requested{false};
}  // namespace

void request_trim() { trim_requested.store(true, std::memory_order_relaxed); }

asio::awaitable<void> trim_after_churn(std::shared_ptr<const CallChurn> churn,
                                       std::shared_ptr<const std::atomic<bool>> serving) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::uint64_t seen = churn->ended_count();
  std::uint64_t last_round = 0;
  while (serving->load()) {
    timer.expires_after(kUpkeepRound);
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint64_t now = churn->ended_count();
    // Counts of 1000 then 1250 give 250, which is at least 200, so this round trims. The next
    // round trims too, because the last round's count was 250.
    const std::uint64_t this_round = now - seen;
    seen = now;
    // exchange clears the flag, so several requests made between rounds cause one trim.
    const bool requested = trim_requested.exchange(false, std::memory_order_relaxed);
    if (trim_due(this_round, last_round) || requested) {
      auto bell = std::make_shared<Doorbell>(ex);
      std::thread trim([bell] {
        malloc_trim(0);
        bell->ring();
      });
      // Awaiting the bell keeps the executor free; join then returns at once because the thread
      // has already finished.
      co_await bell->wait();
      trim.join();
    }
    last_round = this_round;
  }
}

}  // namespace vantro
