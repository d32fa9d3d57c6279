/*
 * Exercises Result through small helpers that yield a value or a string error, from propagation
 * and mapping to the abort on reading the wrong side.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using velmor_base::Err;
using velmor_base::Ok;
using velmor_base::Result;

namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Err(std::string("odd"));
  return n / 2;
}

// An error from either step ends the call: 8 gives 4 then 2, but 6 gives 3, which fails as "odd".
Result<int, std::string> quarter(int n) {
  int h = VELMOR_TRY(half(n));
  return VELMOR_TRY(half(h));
}

Result<void, std::string> check(bool good) {
  if (!good) return Err(std::string("bad"));
  return Ok();
}

}  // namespace

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(half(3).value_or(-1), -1);
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "bad");
}

TEST(Result, MoveOnlyValuesAndMaps) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so r must be an rvalue here.
  auto doubled = std::move(r).map([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(*doubled, 10);
  Result<int, int> e = Err(3);
  auto mapped = std::move(e).map_err([](int x) { return std::to_string(x); });
  EXPECT_EQ(mapped.error(), "3");
}

TEST(ResultDeathTest, WrongSideAborts) {
  Result<int, std::string> r = Err(std::string("x"));
  // The abort happens in a child process, whose stderr must match.
  EXPECT_DEATH((void)r.value(), "Result misuse");
}
