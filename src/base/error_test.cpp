/*
 * Checks that wrapping keeps both the printed chain and the sentinel's identity, and that Result
 * and Status carry a value or an error through the assign-or-return macro. Half and UseHalf are
 * the small call chain the Result tests run through.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace larimo {
namespace {

const Error& ErrSentinel = *new Error(NewError("sentinel"));

TEST(Error, WrapPrintsContextThenCause) {
  Error e = Wrap(Wrap(ErrSentinel, "read header"), "open session");
  EXPECT_EQ(e.message(), "open session: read header: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, ErrEOF));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // Same text but a node of its own, so a comparison by text would wrongly match here.
  Error lookalike = NewError("sentinel");
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  Error copy = ErrSentinel;
  EXPECT_TRUE(Is(copy, ErrSentinel));
}

TEST(Error, WrapOfEmptyIsEmpty) {
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value {}", v);
  return v / 2;
}

Status UseHalf(int v, int* out) {
  LARIMO_ASSIGN_OR_RETURN(*out, Half(v));
  return Ok();
}

TEST(Result, ValueOrError) {
  int out = 0;
  EXPECT_TRUE(UseHalf(8, &out).ok());
  EXPECT_EQ(out, 4);
  // Half(3) fails, so the macro returns its error from UseHalf before Ok() is reached.
  Status st = UseHalf(3, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "odd value 3");
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  EXPECT_DEATH({ (void)Half(1).value(); }, "Result has no value: odd value 1");
}

}  // namespace
}  // namespace larimo
