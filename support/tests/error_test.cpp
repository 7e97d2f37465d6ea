/*
 * Tests Error's report layout for no cause, one cause, several causes and multi-line causes,
 * colon-joining of chains, propagation through TORVO_TRY with added context, and the format of
 * os_error_text.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

using support::Error;
using support::Result;

TEST(ErrorReport, NoCause) {
  EXPECT_EQ(Error("invalid socket address syntax").render_report(), "Error: invalid socket address syntax\n");
}

TEST(ErrorReport, OneCauseIndentedByFour) {
  Error e = Error("No such file or directory (os error 2)").context("open global graph /x.bin");
  EXPECT_EQ(e.render_report(),
            "Error: open global graph /x.bin\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ErrorReport, SeveralCausesNumberedRightAligned) {
  Error e = Error("inner").context("middle").context("outer").context("top");
  EXPECT_EQ(e.render_report(),
            "Error: top\n\nCaused by:\n    0: outer\n    1: middle\n    2: inner\n");
}

TEST(ErrorReport, MultiLineCauseContinuesAtMessageColumn) {
  Error one = Error("line one\nline two").context("top");
  EXPECT_EQ(one.render_report(), "Error: top\n\nCaused by:\n    line one\n    line two\n");
  Error two = Error("a\nb").context("mid").context("top");
  // With several causes, the continuation line "b" is indented seven spaces, which puts it under
  // the message after "    1: ".
  EXPECT_EQ(two.render_report(), "Error: top\n\nCaused by:\n    0: mid\n    1: a\n       b\n");
}

TEST(ErrorChain, JoinedOutermostFirst) {
  Error e = Error("c").context("b").context("a");
  EXPECT_EQ(e.joined(), "a: b: c");
  EXPECT_EQ(e.message(), "a");
}

namespace {
Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}
Result<int> doubled(int v) {
  // On success x is bound to the value. On failure the function returns the error with "parse
  // value" as its outermost message, as the last test of the chain shows.
  TORVO_TRY(int x, parse_positive(v).context("parse value"));
  return 2 * x;
}
}  // namespace

TEST(ErrorChain, TryPropagatesWithContext) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().joined(), "parse value: not positive");
}

TEST(OsError, CarriesNumber) {
  EXPECT_EQ(support::os_error_text(2), "No such file or directory (os error 2)");
}
