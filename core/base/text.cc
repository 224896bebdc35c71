/*
 * Implements the UTF-8 helpers of text.h around one validator, ValidSequence, which Decode,
 * Sanitize and IsValidUTF8 use directly; most other functions walk text through Decode, so an
 * invalid byte is everywhere one U+FFFD and an advance of one byte. TrimBlanks, TrimSpace and
 * SplitSpace return views into their input, which must outlive them; the rest build new strings.
 * White space, lower-casing and case folding come from ICU.
 */
#include "core/base/text.h"

#include <unicode/uchar.h>

#include "core/base/digest.h"

namespace core::base::text {

// Requires i < s.size(), since p[i] is read unchecked. Lead bytes 0x80–0xC1 are continuations or
// overlong two-byte leads, and 0xF5 and above exceed U+10FFFF. cont checks bounds, so "\xC3\xA9"
// gives 2 but "\xC3" alone at the end gives 0.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Each case masks the lead byte's marker bits and shifts in six bits per continuation: C3 A9 gives
// (0x03 << 6) | 0x29 = U+00E9.
char32_t Decode(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t len = ValidSequence(s, i);
  switch (len) {
    case 1:
      i += 1;
      return p[0];
    case 2:
      i += 2;
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      i += 3;
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      i += 4;
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
    default:
      i += 1;
      return kReplacement;
  }
}

void AppendUTF8(std::string& out, char32_t c) {
  // Replacing these first means the output is always valid UTF-8; U+20AC, for example, becomes E2
  // 82 AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each bad byte becomes three bytes of U+FFFD, so "a\xFFb" grows from 3 to 5 bytes; the reserve is
// only a first guess.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = ValidSequence(s, i);
    if (len == 0) {
      AppendUTF8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string Neutralize(std::string_view s, bool keep_lines, bool noncharacters_too) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = Decode(s, i);  // U+FFFD for a byte that is not UTF-8
    // Tested before the control branch because these three are below 0x20 and would otherwise
    // become U+FFFD.
    if (c == '\n' || c == '\t' || c == '\r') {
      out.push_back(keep_lines && c != '\r' ? static_cast<char>(c) : ' ');
    } else if (c == kReplacement || c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsBidiControl(c) ||
               (noncharacters_too && (c == 0xFFFE || c == 0xFFFF))) {
      AppendUTF8(out, kReplacement);
    } else {
      // Copies the original bytes from start rather than re-encoding c, which is the same for
      // valid input.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside s, so a trailing "%4" stays. The decoded byte is not
    // checked: "%00" or "%FF" yields that raw byte, and "%2B" is a "+" even when plus_is_space.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  // Decode always advances at least one byte, so the loop ends; "é" counts 1, "\xFF\xFF" counts 2.
  for (size_t i = 0; i < s.size(); ++n) Decode(s, i);
  return n;
}

bool IsSpace(char32_t c) {
  // Tab through carriage return (9–13) and space; ICU decides only above ASCII.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    // Invalid bytes reach here as U+FFFD, which has no lower case; the lower form may differ in
    // byte length.
    AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(Decode(s, i)))));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    // Decodes into the copy j so that start moves only past a whole space character.
    if (!IsSpace(Decode(s, j))) break;
    start = j;
  }
  // Scan forward so that an invalid byte is never mistaken for part of a space.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    // end marks the byte after the last non-space character: "  ab  " gives start 2, end 4, "ab";
    // all spaces give an empty view.
    if (!IsSpace(Decode(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> SplitSpace(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    // at is where the character began, so a word ends before the first byte of the space that
    // closes it: " a  bc" gives "a" and "bc".
    size_t at = i;
    char32_t c = Decode(s, i);
    if (IsSpace(c)) {
      if (in_word) words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = Decode(a, i), cb = Decode(b, j);
    if (ca == cb) continue;
    // Folding is one code point against one, so texts whose folding changes length, such as "ß"
    // and "ss", are not equal.
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both sides must be used up, so "ab" against "a" is false.
  return i == a.size() && j == b.size();
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, so each byte of a multibyte character is escaped alone: "é" becomes
  // "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, true);
    }
  }
  return out;
}

bool IsBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Unlike Neutralize, control characters and line breaks are kept; only invalid bytes and
// bidirectional controls change.
std::string Displayable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = Decode(s, i);
    if (c == kReplacement || IsBidiControl(c)) {
      AppendUTF8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace core::base::text
