/*
 * Checks that a Result holds either a value or an error, and what happens when the wrong one is
 * taken.
 */
#include "internal/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zelk::base {
namespace {

// Gives the tests both outcomes through the implicit conversions: 8 returns 4, 7 returns an Error.
Result<int> half(int n) {
  if (n % 2 != 0) return Error{std::to_string(n) + " is odd"};
  return n / 2;
}

TEST(Result, CarriesAValueOrAnError) {
  const Result<int> good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(good.error(), "");

  const Result<int> bad = half(7);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "7 is odd");
}

// unique_ptr cannot be copied, so this compiles only if the value is moved all the way in and out.
TEST(Result, MovesItsValueOut) {
  Result<std::unique_ptr<std::string>> r = std::make_unique<std::string>("kept");
  std::unique_ptr<std::string> taken = std::move(r).value();
  EXPECT_EQ(*taken, "kept");

  // A string value and an error text do not mix up.
  const Result<std::string> text = std::string("value");
  // Error is a type of its own, so even a Result of string can tell a reason from a value.
  const Result<std::string> failed = Error{"reason"};
  EXPECT_EQ(*text, "value");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "reason");
}

TEST(ResultDeathTest, TakingTheValueOfAFailureEndsTheProcessWithItsError) {
  const Result<int> bad = half(7);
  // The death test runs the statement in a child process and matches its stderr.
  EXPECT_DEATH((void)*bad, "value of a failed Result taken: 7 is odd");
}

TEST(Status, DefaultIsSuccessAndAnErrorKeepsItsText) {
  EXPECT_TRUE(Status().ok());
  const Status failed = Error{"chmod /x: permission denied"};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "chmod /x: permission denied");
  // An error without text is still a failure.
  EXPECT_FALSE(Status(Error{}).ok());
}

}  // namespace
}  // namespace zelk::base
