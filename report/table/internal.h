// Text cleaning shared by the CSV and workbook writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace report::table::detail {

// The text as valid UTF-8 (each invalid byte as U+FFFD) without control
// characters other than tab, CR and LF (C0, DEL and C1 are removed) and
// without the non-characters U+FFFE and U+FFFF, which XML forbids.
std::string CleanText(std::string_view s);

// Excel's limit on the characters (UTF-16 code units) of one cell.
inline constexpr size_t kMaxCellChars = 32767;

// A cleaned text as a workbook cell stores it: CR LF and lone CR as LF, a
// literal "_xHHHH_" protected as "_x005F_xHHHH_" (else spreadsheets read it as
// an escaped character), and cut to max_units UTF-16 code units of the stored
// form, the cut text ending in "…".
std::string CellText(std::string_view cleaned, size_t max_units = kMaxCellChars);

}  // namespace report::table::detail
