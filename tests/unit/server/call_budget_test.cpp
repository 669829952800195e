// The budget of unary calls in flight: per connection and server-wide, and
// a connection the server closed stops counting at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/call_reactor.hpp"

using vantro::BudgetPlace;
using vantro::CallBudget;

TEST(CallBudget, BoundsEachConnectionAndTheServer) {
  CallBudget budget(5, 2);
  EXPECT_TRUE(budget.take("a"));
  EXPECT_TRUE(budget.take("a"));
  EXPECT_FALSE(budget.take("a")) << "a connection's share is full";
  EXPECT_TRUE(budget.take("b"));
  EXPECT_TRUE(budget.take(""));  // in-process calls count server-wide only
  EXPECT_TRUE(budget.take(""));
  EXPECT_FALSE(budget.take("c")) << "the server's bound is reached";
  budget.give_back("a");
  EXPECT_TRUE(budget.take("c"));
  EXPECT_EQ(budget.in_flight(), 5u);
}

TEST(CallBudget, AClosedConnectionsPlacesAreFreeAtOnceAndCountedNoMore) {
  CallBudget budget(4, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(budget.take("attacker"));
  ASSERT_TRUE(budget.take("other"));
  EXPECT_FALSE(budget.take("other"));
  budget.forget("attacker");
  EXPECT_EQ(budget.in_flight(), 1u);
  EXPECT_FALSE(budget.take("attacker")) << "a closed connection gets no new place";
  EXPECT_TRUE(budget.take("other"));
  EXPECT_TRUE(budget.take("other"));
  // The closed connection's calls end later: their give-backs change nothing.
  for (int i = 0; i < 3; ++i) budget.give_back("attacker");
  EXPECT_EQ(budget.in_flight(), 3u);
  // ...and once they are all back, the name may be a new connection's.
  EXPECT_TRUE(budget.take("attacker"));
  budget.forget("nobody");  // nothing held: nothing changes
  EXPECT_EQ(budget.in_flight(), 4u);
}

TEST(CallBudget, APlaceIsGivenBackOnceWhicheverEndComesFirst) {
  auto budget = std::make_shared<CallBudget>(1, 1);
  ASSERT_TRUE(budget->take("a"));
  {
    BudgetPlace place(budget, "a");
    place.give_back();  // the handler answered
    EXPECT_EQ(budget->in_flight(), 0u);
    ASSERT_TRUE(budget->take("a"));
    place.give_back();  // cancelled later: not a second time
    EXPECT_EQ(budget->in_flight(), 1u);
  }  // done: not a third
  EXPECT_EQ(budget->in_flight(), 1u);
  {
    BudgetPlace held(budget, "a");
  }  // only the end of the call gives it back
  EXPECT_EQ(budget->in_flight(), 0u);
}
