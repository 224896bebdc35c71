// Digests and hexadecimal digits, written once for every package.
//
//   auto d = core::base::Sha256(token);            // 32 bytes, or nothing when OpenSSL fails
//   if (d) key = core::base::Hex(*d);              // 64 lower-case hex digits
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::base {

// The SHA-256 of data (OpenSSL): 32 raw bytes, or nothing when the library fails.
// A message digest of data, or nothing when it cannot be computed (Sha256 is one).
using Digest = std::optional<std::string> (*)(std::string_view data);

std::optional<std::string> Sha256(std::string_view data);

// The SHA-256 of data as 64 lower-case hex digits, or nothing when the library fails.
std::optional<std::string> Sha256Hex(std::string_view data);

// bytes as lower-case hex digits, two per byte.
std::string Hex(std::string_view bytes);

// Appends byte b as two hex digits: lower-case, or upper-case (as in %XX) when upper.
void AppendHex(std::string& out, unsigned char b, bool upper = false);

// The value of one hex digit of either case, or -1 for any other character.
int HexValue(char c);

// True when s is exactly n lower-case hex digits.
bool IsLowerHex(std::string_view s, size_t n);

}  // namespace core::base
