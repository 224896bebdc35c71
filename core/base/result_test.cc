/*
 * Tests Result: a value or an Error comes back with its kind intact, any Error kind converts into
 * a failed Result<void>, and reading the value of an error aborts with the error's message.
 */
#include "core/base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace core::base {
namespace {

// Gives both outcomes from one helper: Half(4) holds 2, while Half(3) holds an error of kind
// kInvalid.
Result<int> Half(int n) {
  if (n % 2 != 0) return Invalid("paaritu arv");
  return n / 2;
}

TEST(Result, ValueOrErrorWithKind) {
  auto ok = Half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (Error{"paaritu arv", ErrorKind::kInvalid}));
  EXPECT_EQ(bad.value_or(-1), -1);
  for (const Error& e : {NotFound("a"), Conflict("b"), Unavailable("c"), Internal("d")}) {
    Result<void> r = e;
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), e);
  }
  EXPECT_TRUE(Ok().ok());
}

TEST(ResultDeathTest, ValueOfAnErrorIsACheckedFailure) {
  const Result<std::string> r = NotFound("analüüsi ei leitud");
  // EXPECT_DEATH matches the message that ValueOfError prints to stderr before it aborts.
  EXPECT_DEATH((void)r.value(), "analüüsi ei leitud");
  EXPECT_DEATH((void)*r, "analüüsi ei leitud");
  EXPECT_DEATH((void)r->size(), "analüüsi ei leitud");
  Result<std::string> moved = Unavailable("andmebaas ei vasta");
  EXPECT_DEATH((void)std::move(moved).value(), "andmebaas ei vasta");
}

}  // namespace
}  // namespace core::base
