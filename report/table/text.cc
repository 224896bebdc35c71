/*
 * Prepares text for spreadsheet cells. CleanText drops control characters and the noncharacters
 * U+FFFE and U+FFFF, and turns broken UTF-8 and bidirectional controls into U+FFFD. CellText takes
 * that cleaned text, folds CR LF and a lone CR into LF, and guards text that looks like an _xHHHH_
 * cell escape. It also counts UTF-16 units, cutting at max_units and ending the cut text with an
 * ellipsis.
 */
#include <cctype>

#include "core/base/text.h"
#include "report/table/internal.h"

namespace report::table::detail {

namespace text = core::base::text;

// Decode advances i past one character. When the character is kept, the bytes from start to i are
// copied unchanged.
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII, the common case
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = text::Decode(s, i);
    // C0 controls other than tab, LF and CR are dropped, and so are DEL and the C1 range.
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7f && c <= 0x9f);
    if (control || c == 0xFFFE || c == 0xFFFF) continue;
    // A U+FFFD decoded from broken bytes is written fresh, while a valid U+FFFD already in the
    // input is copied as its own bytes.
    if ((c == text::kReplacement && text::ValidSequence(s, start) == 0) || text::IsBidiControl(c)) {
      text::AppendUTF8(out, text::kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "_xHHHH_" at s[i].
bool EscapeLike(std::string_view s, size_t i) {
  return i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]) &&
         IsHex(s[i + 4]) && IsHex(s[i + 5]) && s[i + 6] == '_';
}

}  // namespace

std::string CellText(std::string_view cleaned, size_t max_units) {
  static constexpr std::string_view kEllipsis = "…";
  std::string out;
  out.reserve(cleaned.size() < max_units ? cleaned.size() : max_units);
  size_t units = 0;      // UTF-16 code units of out
  size_t cut_at = 0;     // size of out while one more unit (the ellipsis) still fits
  for (size_t i = 0; i < cleaned.size();) {
    std::string_view piece;
    size_t piece_units = 1;
    const size_t start = i;
    if (cleaned[i] == '\r') {
      i += (i + 1 < cleaned.size() && cleaned[i + 1] == '\n') ? 2 : 1;
      piece = "\n";
    } else if (EscapeLike(cleaned, i)) {  // "_" stored as "_x005F_"; "xHHHH_" follows as it is
      ++i;
      piece = "_x005F_";
      piece_units = piece.size();
    } else {
      const char32_t c = text::Decode(cleaned, i);
      piece = cleaned.substr(start, i - start);
      // A character above U+FFFF takes a surrogate pair, two units, in UTF-16.
      if (c > 0xFFFF) piece_units = 2;
    }
    // Example with max_units 32767: 32765 y and then a two-unit emoji fit exactly, but they leave
    // no unit for the ellipsis, so cut_at still points after the last y. The next z overflows, out
    // shrinks to cut_at and gets the ellipsis.
    if (units + piece_units > max_units) {
      out.resize(cut_at);
      out.append(kEllipsis);
      return out;
    }
    out.append(piece);
    units += piece_units;
    if (units + 1 <= max_units) cut_at = out.size();
  }
  return out;
}

}  // namespace report::table::detail
