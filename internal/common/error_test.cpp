/*
 * Checks that wraps and joins compose their text and keep each cause recognisable, and that Result
 * holds either a value or an error.
 */
#include "internal/common/error.h"

#include <gtest/gtest.h>

#include "internal/common/result.h"

using velmora::common::Error;
using velmora::common::Result;

namespace {
const Error kFixed = Error::New("politique : version trop ancienne");
}

TEST(Error, WrapKeepsIdentityAndFrenchTypography) {
  Error e = Error::Wrap("lecture du cache de politique", Error::Wrap("store", kFixed));
  EXPECT_EQ(e.Text(), "lecture du cache de politique : store : politique : version trop ancienne");
  EXPECT_TRUE(e.Is(kFixed));
  // Same text, other identity: not the fixed error.
  EXPECT_FALSE(Error::New(kFixed.Text()).Is(kFixed));
  // Wrapping no error gives no error, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Error::Wrap("x", Error()));
  EXPECT_EQ(Error().Text(), "<nil>");
}

TEST(Error, JoinKeepsEveryFailureOnePerLine) {
  Error a = Error::New("a"), b = Error::New("b");
  // The empty error in the middle leaves no blank line and is not counted by Joined.
  Error j = Error::Join({a, Error(), Error::Wrap("ctx", b)});
  EXPECT_EQ(j.Text(), "a\nctx : b");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  EXPECT_EQ(j.Joined().size(), 2u);
  // Equality compares nodes, so this shows that Join returned the error itself and not a copy of
  // its text.
  EXPECT_EQ(Error::Join({Error(), a}), a);
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = kFixed;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kFixed));
}
