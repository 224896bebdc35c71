/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest and turns bytes into hex digits. Sha256Hex
 * is Hex applied to Sha256, and Hex writes each byte through AppendHex, so a failed digest stays
 * an empty optional instead of becoming text. HexValue and IsLowerHex read and check hex digits.
 */
#include "core/base/digest.h"

#include <openssl/evp.h>

namespace core::base {

std::optional<std::string> Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha = EVP_sha256();
  // A missing SHA-256 method, a failing EVP_Digest or a length other than 32 each give nullopt, so
  // a caller never gets a short digest.
  if (sha == nullptr || EVP_Digest(data.data(), data.size(), md, &len, sha, nullptr) != 1 || len != 32) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::optional<std::string> Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  if (!d) return std::nullopt;
  return Hex(*d);
}

void AppendHex(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The high nibble comes first: 0xab gives 'a' then 'b'.
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) AppendHex(out, b);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLowerHex(std::string_view s, size_t n) {
  // The length must equal n exactly and upper-case digits fail, so "ABCDEF" and a 3-digit "abc"
  // checked against 4 both give false.
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace core::base
