/*
 * Checks that an error's identity follows its chain of causes and not its text: Wrap and WithCause
 * tie a new error to its cause, and Is finds an error further in, but not one further out.
 */
#include <gtest/gtest.h>

#include "orvanta/common/error.h"

namespace orvanta {
namespace {

const Error kFixed{"module: fixed failure"};

TEST(Error, WrapJoinsTextsAndKeepsIdentityThroughTheChain) {
  Error once = Error::Wrap("reading x", kFixed);
  Error twice = Error::Wrap("outer", once);
  EXPECT_EQ(twice.Text(), "outer: reading x: module: fixed failure");
  EXPECT_TRUE(twice.Is(kFixed));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(once.Is(twice));
}

TEST(Error, SameTextIsNotTheSameError) {
  Error lookalike("module: fixed failure");
  EXPECT_FALSE(lookalike.Is(kFixed));
  EXPECT_TRUE(Error(kFixed).Is(kFixed));  // a copy is the same error
}

TEST(Error, WithCauseKeepsTheGivenText) {
  // The text is taken as given; Wrap would append the cause's text a second time.
  Error e = Error::WithCause(kFixed.Text() + ": meter 1, day 2", kFixed);
  EXPECT_EQ(e.Text(), "module: fixed failure: meter 1, day 2");
  EXPECT_TRUE(e.Is(kFixed));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), kFixed.Text());
}

}  // namespace
}  // namespace orvanta
