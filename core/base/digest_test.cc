/*
 * Checks the digest helpers against the two FIPS 180-2 SHA-256 values and checks the hex
 * conversions both ways, including case handling and the exact-length rule of IsLowerHex.
 */
#include "core/base/digest.h"

#include <gtest/gtest.h>

namespace core::base {
namespace {

TEST(Digest, Sha256OfKnownTextsAndHexBothWays) {
  // The FIPS 180-2 examples: the empty text and "abc".
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc")->size(), 32u);
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  std::string upper;
  AppendHex(upper, 0xab, true);
  EXPECT_EQ(upper, "AB");
  EXPECT_TRUE(IsLowerHex(*Sha256Hex("x"), 64));
  EXPECT_FALSE(IsLowerHex("ABCDEF", 6));
  EXPECT_FALSE(IsLowerHex("abc", 4));
}

TEST(Digest, HexValueOfEitherCase) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i) {
    SCOPED_TRACE(digits[i]);
    // Lower-case letters sit at indices 10–15 and upper-case at 16–21, so subtracting 6 maps 'A'
    // (index 16) back to 10.
    EXPECT_EQ(HexValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6);
  }
  // Characters just outside the accepted ranges, such as '/' and ':' around the digits and '@' and
  // '`' before the letters, and non-ASCII bytes, all read as -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexValue(c), -1);
}

}  // namespace
}  // namespace core::base
