/*
 * Tests context trees: how a cancel travels downward, how a deadline fires on a fake clock, and
 * how values are looked up through ancestors.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace larimo {
namespace {

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child->Done().IsSet());
  EXPECT_TRUE(grandchild->Done().IsSet());
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));
  EXPECT_FALSE(parent->Done().IsSet());
  cancel_parent();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // Cancelled before the child exists, so the reason reaches the child in NewChild and not through
  // the parent's list of children.
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child->Done().IsSet());
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, &clock);
  clock.Advance(9s);
  EXPECT_FALSE(ctx->Done().IsSet());
  // 9s + 1s lands exactly on the deadline, which counts as reached.
  clock.Advance(1s);
  EXPECT_TRUE(ctx->Done().IsSet());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));  // the first reason stays
}

TEST(Context, ValuesAreInherited) {
  static const int kKey = 0;
  auto ctx = WithValue(Context::Background(), &kKey, std::string("v"));
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(std::any_cast<std::string>(child->Value(&kKey)), "v");
  // Same content as kKey but another address, and the address is what Value compares.
  static const int kOther = 0;
  EXPECT_FALSE(child->Value(&kOther).has_value());
}

}  // namespace
}  // namespace larimo
