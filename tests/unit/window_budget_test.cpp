// The memory that the windows of all merged downloads share.
#include <gtest/gtest.h>

#include "turbo/window_budget.h"

namespace loomlink::turbo {
namespace {

// Checks how two leases draw on one shared budget of 100 bytes. Each test builds its own pair,
// takes and gives back bytes through the leases, then compares the budget's total, what a lease
// still holds and the counters its wake callback raises. The budget is declared before the leases
// because their initializers use it, and the callbacks capture this, so a Leases object must stay
// where it was built.
struct Leases {
  std::shared_ptr<WindowBudget> budget = std::make_shared<WindowBudget>(100);
  int wakesA = 0, wakesB = 0;
  std::optional<WindowBudget::Lease> a{std::in_place, budget, [this] { ++wakesA; }};
  std::optional<WindowBudget::Lease> b{std::in_place, budget, [this] { ++wakesB; }};
};

TEST(WindowBudget, TakesWithinTheBudgetAndOneChunkBeyondIt) {
  Leases l;
  EXPECT_TRUE(l.a->take(60));
  EXPECT_TRUE(l.a->take(40));
  EXPECT_FALSE(l.a->take(1)) << "the budget is full";
  EXPECT_TRUE(l.b->take(30)) << "a lease holding nothing may always take one chunk";
  EXPECT_FALSE(l.b->take(30)) << "but only one";
  EXPECT_EQ(l.budget->used(), 130);
  EXPECT_EQ(l.a->held(), 100);
  EXPECT_EQ(l.b->held(), 30);
}

TEST(WindowBudget, BytesComeBackOnceAndWakeTheRefused) {
  Leases l;
  ASSERT_TRUE(l.a->take(100));
  ASSERT_TRUE(l.b->take(10));
  EXPECT_FALSE(l.b->take(10));
  EXPECT_FALSE(l.b->take(10));
  l.a->giveBack(0);
  EXPECT_EQ(l.wakesB, 0) << "nothing came back";
  l.a->giveBack(30);
  EXPECT_EQ(l.wakesB, 1) << "woken once, however often refused";
  EXPECT_EQ(l.wakesA, 0) << "a lease that was never refused is not woken";
  EXPECT_TRUE(l.b->take(10));
  // a holds 70 by now (100 less 30), so only 70 of the 500 come back and b's 20 remain.
  l.a->giveBack(500);
  EXPECT_EQ(l.a->held(), 0) << "no more comes back than was held";
  EXPECT_EQ(l.budget->used(), 20);
  l.a->giveBack(10);
  EXPECT_EQ(l.budget->used(), 20) << "nothing comes back twice";
}

TEST(WindowBudget, AnEndedLeaseGivesAllBackAndIsNotWokenAgain) {
  Leases l;
  ASSERT_TRUE(l.a->take(100));
  ASSERT_TRUE(l.b->take(5));
  EXPECT_FALSE(l.b->take(5));
  l.a.reset();
  EXPECT_EQ(l.budget->used(), 5);
  EXPECT_EQ(l.wakesB, 1);
  // b already holds 5, so the one-chunk exception does not apply, and this refusal leaves it
  // waiting when it ends.
  EXPECT_FALSE(l.b->take(200));
  l.b.reset();  // ends while refused
  EXPECT_EQ(l.budget->used(), 0);
  WindowBudget::Lease c(l.budget, [] {});
  ASSERT_TRUE(c.take(10));
  c.giveBack(10);
  EXPECT_EQ(l.wakesB, 1) << "the ended lease is not woken";
}

}  // namespace
}  // namespace loomlink::turbo
