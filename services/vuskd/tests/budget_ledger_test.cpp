#include "socket/budget_ledger.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vusk::vuskd::socket {
namespace {

using Ids = std::vector<BudgetLedger::Id>;

// Capacity 100, largest request 40: others may fill 60, one privileged
// holder the rest.
TEST(BudgetLedger, KeepsRoomForOneWholeRequest) {
  BudgetLedger ledger(100, 40);
  EXPECT_TRUE(ledger.ask(1, 30, false));
  EXPECT_TRUE(ledger.ask(2, 30, false));
  // 60 held: a third must wait even though 40 are free.
  EXPECT_FALSE(ledger.ask(3, 10, false));
  EXPECT_EQ(ledger.held(), 60u);
  // Part-way through a request, holder 1 asks for more: as the longest
  // waiter that has begun a request it gets the kept room, ahead of 3.
  EXPECT_TRUE(ledger.ask(1, 10, true));
  EXPECT_EQ(ledger.privileged(), 1u);
  EXPECT_EQ(ledger.held_by(1), 40u);
  EXPECT_FALSE(ledger.ask(2, 10, true));  // one privileged holder at a time
  EXPECT_TRUE(ledger.ask(1, 10, true));
  EXPECT_EQ(ledger.held(), 80u);
  // Holder 1's request is complete: the privilege passes to 2, and once
  // 1's bytes come back the queue moves on.
  EXPECT_EQ(ledger.request_done(1, true), Ids{2});
  EXPECT_EQ(ledger.privileged(), 2u);
  EXPECT_EQ(ledger.give_back(1, 50), Ids{3});
  EXPECT_EQ(ledger.held(), 50u);
  EXPECT_LE(ledger.held(), ledger.capacity());
}

TEST(BudgetLedger, NeverStallsWhenEveryHolderIsPartWay) {
  // Eight holders each reading a request of 40 in chunks of 5, with room
  // for two and a half: served in turn, never past the capacity.
  BudgetLedger ledger(100, 40);
  std::vector<std::uint64_t> read(8, 0);
  std::vector<bool> waiting(8, false), done(8, false);
  std::size_t finished = 0;
  for (int round = 0; round < 10000 && finished < 8; ++round) {
    for (BudgetLedger::Id id = 0; id < 8; ++id) {
      if (done[id] || waiting[id]) continue;
      if (read[id] == 40) {
        ledger.request_done(id, true);
        for (auto woken : ledger.leave(id)) waiting[woken] = false;
        done[id] = true;
        ++finished;
        continue;
      }
      if (ledger.ask(id, 5, read[id] > 0)) {
        read[id] += 5;
      } else {
        waiting[id] = true;
      }
      ASSERT_LE(ledger.held(), ledger.capacity());
    }
    for (BudgetLedger::Id id = 0; id < 8; ++id) {
      if (waiting[id] && !ledger.waiting(id)) {
        waiting[id] = false;
        read[id] += 5;
      }
    }
  }
  EXPECT_EQ(finished, 8u);
  EXPECT_EQ(ledger.held(), 0u);
}

TEST(BudgetLedger, IdleWaitersNeverHoldThePrivilege) {
  BudgetLedger ledger(100, 40);
  EXPECT_TRUE(ledger.ask(1, 60, true));
  EXPECT_FALSE(ledger.ask(2, 4, false));  // idle, waiting to read a request
  EXPECT_EQ(ledger.privileged(), std::nullopt);
  EXPECT_TRUE(ledger.ask(1, 5, true));
  EXPECT_EQ(ledger.privileged(), 1u);  // passed over the idle one
  EXPECT_EQ(ledger.held_by(1), 65u);
  // A holder going away gives back all and wakes the waiter.
  EXPECT_EQ(ledger.leave(1), Ids{2});
  EXPECT_EQ(ledger.held(), 4u);
}

TEST(BudgetLedger, CapacityIsAtLeastOneLargestRequest) {
  BudgetLedger ledger(10, 40);
  EXPECT_EQ(ledger.capacity(), 40u);
  EXPECT_TRUE(ledger.ask(1, 5, true));  // the kept room, as the privileged holder
  EXPECT_EQ(ledger.privileged(), 1u);
  EXPECT_EQ(ledger.held_by(1), 5u);
}

}  // namespace
}  // namespace vusk::vuskd::socket
