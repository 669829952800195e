/*
 * Tests three channel kinds. The first is a bounded broadcast in which each receiver reads every
 * value and a receiver that falls behind is told how many it lost. The second is a watch that
 * holds one value and tracks whether a receiver has seen its latest send. The third is a bounded
 * multi-producer, single-consumer queue. The tests cover blocking and Asio awaitable receives,
 * cancelling a receive with a timer, closing once all senders are gone, the doorbell a receiver
 * can attach, and freeing values once no receiver still needs them.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "core/broadcast.hpp"
#include "core/watch.hpp"

namespace asio = boost::asio;
using namespace vantro;

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  // make_broadcast returns the sender and a first receiver. The argument is the capacity.
  auto [tx, rx1] = make_broadcast<int>(3);
  auto rx2 = tx.subscribe();
  // send returns the number of receivers the value reached, here rx1 and rx2.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&rx1, &rx2}) {
    EXPECT_EQ(*rx->recv().value, 1);
    EXPECT_EQ(*rx->recv().value, 2);
    EXPECT_FALSE(rx->try_recv().has_value());
  }
}

TEST(Broadcast, SlowReceiverLosesOldestAndIsToldHowMany) {
  auto [tx, rx] = make_broadcast<int>(3);
  // Capacity 3 with 5 sends overwrites values 0 and 1. The receiver gets Lagged with a count of 2,
  // then resumes at 2.
  for (int i = 0; i < 5; ++i) tx.send(i);
  auto r = rx.recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.lagged, 2u);
  EXPECT_EQ(*rx.recv().value, 2);
  EXPECT_EQ(*rx.recv().value, 3);
  EXPECT_EQ(*rx.recv().value, 4);
}

TEST(Broadcast, ClosedAfterDrainWhenSendersGone) {
  auto [tx, rx] = make_broadcast<int>(2);
  auto tx2 = tx;
  tx.send(7);
  // Resetting one sender leaves tx2 alive, so the channel stays open and an empty try_recv is not
  // Closed.
  tx.reset();
  EXPECT_EQ(*rx.try_recv()->value, 7);
  EXPECT_FALSE(rx.try_recv().has_value());  // a sender is still alive
  tx2.send(8);
  tx2.reset();
  EXPECT_EQ(*rx.recv().value, 8);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
}

TEST(Broadcast, NoReceiversDropsValue) {
  auto [tx, rx] = make_broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  // A receiver subscribed after a send sees only later values.
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, BlockingReceiveWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_broadcast<int>(4);
  // The async task blocks in recv until the other thread sends.
  auto fut = std::async(std::launch::async, [&rx = rx] { return *rx.recv().value; });
  std::thread([tx = tx]() mutable { tx.send(42); }).join();
  EXPECT_EQ(fut.get(), 42);
}

TEST(Broadcast, AwaitableReceiveFromThreadSenderAndClose) {
  asio::io_context ioc;
  auto [tx, rx] = make_broadcast<int>(4);
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(
      ioc,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.async_recv();
          if (r.status == RecvStatus::Closed) {
            closed = true;
            co_return;
          }
          got.push_back(*r.value);
        }
      },
      asio::detached);
  // The producer thread owns the only sender. When its lambda is destroyed the channel closes, and
  // the coroutine gets Closed after draining 0, 1 and 2, which lets ioc.run return.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 3; ++i) tx.send(i);
  });
  ioc.run();
  producer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Broadcast, AwaitableReceiveCanBeCancelledByTimer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  auto [tx, rx] = make_broadcast<int>(1);
  int which = -1;
  asio::co_spawn(
      ioc,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        asio::steady_timer t(ioc, std::chrono::milliseconds(10));
        // The || operator finishes with whichever operation completes first and cancels the other.
        // Index 1 means the timer won, since nothing was sent within 10 ms.
        auto r = co_await (rx.async_recv() || t.async_wait(asio::use_awaitable));
        which = static_cast<int>(r.index());
        // The receiver still works after the cancelled wait.
        tx.send(5);
        auto v = co_await rx.async_recv();
        EXPECT_EQ(*v.value, 5);
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(which, 1);
}

TEST(Watch, ChangeSeenOnceAndCloneInheritsSeenVersion) {
  auto [tx, rx] = make_watch(false);
  EXPECT_FALSE(rx.has_changed());
  tx.send(true);
  // The copy takes rx's seen version at the time of copying, before wait_changed marks the change
  // as seen on rx alone.
  auto clone = rx;  // created after the change: still sees it as new
  EXPECT_TRUE(rx.wait_changed());
  EXPECT_TRUE(rx.current());
  EXPECT_TRUE(clone.has_changed());
  // send returns true while a receiver exists. Sending an equal value still bumps the version.
  EXPECT_TRUE(tx.send(true));  // same value still counts as a change
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ClosedSenderEndsWaiters) {
  asio::io_context ioc;
  auto [tx, rx] = make_watch(false);
  std::optional<bool> result;
  asio::co_spawn(
      ioc, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> { result = co_await rx.changed(); },
      asio::detached);
  // Closing from another thread wakes the waiting coroutine, and changed() yields false.
  std::thread closer([tx = std::move(tx)]() mutable { tx.close(); });
  ioc.run();
  closer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

TEST(Watch, SendWithoutReceiversFails) {
  auto [tx, rx] = make_watch(0);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

#include "core/mpsc.hpp"

TEST(Mpsc, SendWaitsWhileFullAndFailsOnlyWhenReceiverGone) {
  asio::io_context ioc;
  auto [tx, rx] = make_mpsc<int>(1);
  std::vector<int> sent_ok;
  asio::co_spawn(
      ioc,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        // Each awaited send yields 1 or 0, recorded in order: 1 when the value was queued, 0 when
        // the receiver closed while the send waited.
        for (int i = 0; i < 3; ++i) sent_ok.push_back(co_await tx.send(i));
      },
      asio::detached);
  // Within 20 ms the first send fills the single slot and the second suspends.
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent_ok.size(), 1u);  // the second send waits: capacity 1
  std::optional<int> got;
  // Taking the item frees the slot, so the suspended second send completes on the next run.
  EXPECT_EQ(rx.try_recv(got), TryRecv::Item);
  EXPECT_EQ(*got, 0);
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent_ok.size(), 2u);
  // Closing the receiver fails the third send, which is waiting for space, so it records 0.
  rx.close();  // the waiting third send fails
  ioc.restart();
  ioc.run();
  EXPECT_EQ(sent_ok, (std::vector<int>{1, 1, 0}));
}

TEST(Mpsc, ReceiverSeesClosedOnceEverySenderIsGoneAndBellRings) {
  asio::io_context ioc;
  auto [tx, rx] = make_mpsc<int>(1);
  // The doorbell attached to rx is rung when the sender side changes. Here it must ring once the
  // last sender is dropped.
  auto bell = std::make_shared<Doorbell>(ioc.get_executor());
  rx.attach(bell);
  auto tx2 = tx;
  EXPECT_TRUE(tx.send_blocking(4));
  tx.reset();
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Item);
  EXPECT_EQ(rx.try_recv(got), TryRecv::Empty);
  // The last sender is dropped on another thread. The bell must still wake the coroutine on ioc.
  std::thread([tx2 = std::move(tx2)]() mutable { tx2.reset(); }).join();
  bool rung = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await bell->wait(); rung = true; }, asio::detached);
  ioc.run();
  EXPECT_TRUE(rung);
  EXPECT_EQ(rx.try_recv(got), TryRecv::Closed);
}

TEST(Broadcast, ValuesEveryReceiverHasSeenAreFreed) {
  // A capacity of 1000 keeps any value from being overwritten, so only reading or dropping a
  // receiver releases values.
  auto [tx, rx] = make_broadcast<std::shared_ptr<int>>(1000);
  auto rx2 = tx.subscribe();
  std::weak_ptr<int> first;
  {
    auto v = std::make_shared<int>(1);
    first = v;
    tx.send(std::move(v));
  }
  rx.recv();
  // The value stays alive until every receiver has read it.
  EXPECT_FALSE(first.expired());  // rx2 has not read it yet
  rx2.recv();
  EXPECT_TRUE(first.expired());
  tx.send(std::make_shared<int>(2));
  std::weak_ptr<int> second = *rx.recv().value;
  { auto gone = std::move(rx2); }  // the last unread copy goes with its receiver
  EXPECT_TRUE(second.expired());
}
