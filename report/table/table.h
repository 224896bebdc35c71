// Spreadsheet exports of an analysis: the projection as CSV, and a workbook
// (XLSX) with the projection, the sensitivity ranking and the assumptions.
#pragma once

#include <optional>
#include <string>

#include "core/analysis/analysis.h"
#include "core/base/result.h"

namespace report::table {

// The projection as CSV: UTF-8 without a byte-order mark, every line ended by
// CR LF, fields quoted as RFC 4180 asks (those holding '"', ',', CR or LF, inner
// quotes doubled). The header "scenario_id,scenario_name,kind,year,low,central,high",
// then one row per scenario of the result and year of its series, in the
// result's order; kind is the stored value ("baas"). Numbers are written as the
// wire form writes them (shortest digits that read back to the same value).
// Texts: invalid UTF-8 and bidirectional controls become U+FFFD, control characters other than tab, CR
// and LF are removed, and a text that starts with '=', '+', '-', '@', tab or CR
// gets an apostrophe in front so that no spreadsheet runs it as a formula.
// Without a result: the header alone. Fails only on a number that is not finite.
[[nodiscard]] core::base::Result<std::string> Csv(const core::analysis::Analysis& a);

// The workbook as bytes. Sheets "Prognoos" (one row per scenario and year of
// the result: ID, name, kind title, year, low, central, high; people counts in
// the format "#,##0", which a spreadsheet shows with its own grouping, such as
// "1 234" in Estonian), "Tundlikkus" (the sensitivity rows in the result's
// order) and "Eeldused" (prevalence, trend and each scenario's effect and
// compliance, from the result's inputs when there is a result and from the
// analysis otherwise: value, range, bounds, unit, basis and the provenance
// title). Each sheet's first row holds the column headers; without a result
// the first two sheets hold only them. When core::analysis::Notice(a) is not
// empty (sample figures among others), a fourth sheet "Teade" holds it in its
// first cell, and the workbook opens on it. Texts are stored as texts, never as
// formulas: invalid UTF-8 and bidirectional controls become U+FFFD, control characters other than tab
// and line feed are removed, CR LF and a lone CR become LF, and a text longer
// than Excel's 32 767 characters is cut, ending in "…". libxlsxwriter writes
// numbers with 16 significant digits. The workbook is written to a temporary
// file in the system's temporary folder ($TMPDIR, else /tmp), read back and
// removed. Fails with an Estonian message on a number that is not finite or
// when the file cannot be written or read.
[[nodiscard]] core::base::Result<std::string> Xlsx(const core::analysis::Analysis& a);

// Writes the same workbook to path: into a new file beside it (mode 0600),
// renamed over path once complete, so path holds either its old content or the
// whole workbook. The error in Estonian, or success.
[[nodiscard]] core::base::Result<void> WriteXlsx(const core::analysis::Analysis& a, const std::string& path);

}  // namespace report::table
