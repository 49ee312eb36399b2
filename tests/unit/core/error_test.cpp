/*
 * Checks that an error's text and its kinds survive together through wrapping, joining and added
 * detail, and that a plain message carries no kind.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace evenko {
namespace {

TEST(Error, KindsSurviveWrapping) {
  Error e = wrap(Error::of(ErrNotFound), "get event {}", 42);
  EXPECT_EQ("get event 42: not found", e.text());
  EXPECT_TRUE(e.is(ErrNotFound));
  EXPECT_FALSE(e.is(ErrValidation));
}

TEST(Error, JoinCarriesBothKinds) {
  // The text follows the order of the arguments, while is() answers for either kind, so callers
  // need not know which came first.
  Error e = join(Error::of(ErrUnauthorized), Error::of(ErrNotFound));
  EXPECT_EQ("unauthorized: not found", e.text());
  EXPECT_TRUE(e.is(ErrUnauthorized));
  EXPECT_TRUE(e.is(ErrNotFound));
  Error d = withDetail(ErrUnauthorized, "missing session cookie");
  EXPECT_EQ("unauthorized: missing session cookie", d.text());
  EXPECT_TRUE(d.is(ErrUnauthorized));
}

TEST(Error, PlainMessageHasNoKind) {
  Error e = Error::msg("boom");
  EXPECT_EQ("boom", e.text());
  EXPECT_TRUE(e.kinds().empty());
}

}  // namespace
}  // namespace evenko
