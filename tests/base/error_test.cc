/*
 * Checks that an error keeps its text, its identity and an attached detail as it is wrapped, and
 * that a result holds either a value or an error. Wrapping adds a prefix to the text, while Is, As
 * and httpStatus look through the chain.
 */
#include "internal/base/error.h"
#include "internal/base/result.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

const Error ErrThing = Error::Sentinel("thing: forbidden");

struct OAuthLike final : ErrorDetail {
  explicit OAuthLike(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(Error, ChainKeepsTextAndKinds) {
  // The sentinel is found by Is but adds nothing to the text, so only status 403 follows the
  // prefix.
  Error coded = Error::WithDetail("status 403", std::make_shared<HTTPStatus>(403), ErrThing);
  Error outer = Error::Wrap("openbao: read: ", coded);
  EXPECT_EQ(outer.message(), "openbao: read: status 403");
  EXPECT_TRUE(outer.Is(ErrThing));
  EXPECT_TRUE(outer.Is(coded));
  // The search goes from the outer error inwards, so the inner one does not match its wrapper.
  EXPECT_FALSE(coded.Is(outer));
  EXPECT_EQ(outer.httpStatus(), 403);
  EXPECT_EQ(outer.As<OAuthLike>(), nullptr);
  Error o = Error::WithDetail("invalid_grant", std::make_shared<OAuthLike>("invalid_grant"));
  Error w = Error::Wrap("token: ", o);
  ASSERT_NE(w.As<OAuthLike>(), nullptr);
  EXPECT_EQ(w.As<OAuthLike>()->code, "invalid_grant");
  // A sentinel with the same text is still another error.
  EXPECT_FALSE(Error::New("thing: forbidden").Is(ErrThing));
}

TEST(Error, NoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.String(), "<nil>");
  EXPECT_FALSE(none.Is(ErrThing));
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_EQ(none.httpStatus(), 0);
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace orvane::base
