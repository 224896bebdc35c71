/*
 * Writes an analysis as an XLSX workbook with libxlsxwriter. The workbook has a projection sheet,
 * a sensitivity sheet and an assumptions sheet, plus a notice sheet that it opens on when the
 * analysis has a notice. WriteBook builds the sheets through Sheet handles that share one
 * first-error slot and one non-finite flag, closes the workbook, and turns those into a single
 * error. WriteBookInC runs it under a thread-local C locale. Xlsx writes to a temporary file and
 * returns the bytes, while WriteXlsx writes next to the target and renames over it.
 */
#include <locale.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/system.h"
#include "core/base/text.h"
#include "core/provenance/provenance.h"
#include "core/scenario/scenario.h"
#include "report/table/internal.h"
#include "report/table/table.h"

namespace report::table {

namespace {

using core::base::Error;
namespace scenario = core::scenario;

// One sheet being written and the first failure of any cell on it.
struct Sheet {
  lxw_worksheet* ws = nullptr;
  lxw_error* error = nullptr;  // shared by the workbook's sheets
  // Points at WriteBook's flag; Number sets it when it refuses a NaN or infinity.
  bool* not_finite = nullptr;
};

// Only the first failure is kept, so later cells cannot hide its cause.
void Keep(const Sheet& s, lxw_error e) {
  if (e != LXW_NO_ERROR && *s.error == LXW_NO_ERROR) *s.error = e;
}

// A text that cleaning empties, such as one made only of control characters, leaves no cell at
// all.
void Text(const Sheet& s, lxw_row_t row, lxw_col_t col, std::string_view raw) {
  const std::string cell = detail::CellText(detail::CleanText(raw));
  if (cell.empty()) return;  // an empty text is an empty cell
  Keep(s, worksheet_write_string(s.ws, row, col, cell.c_str(), nullptr));
}

// A non-finite value is not written. The flag makes the whole workbook fail after it is closed.
void Number(const Sheet& s, lxw_row_t row, lxw_col_t col, double v, lxw_format* format) {
  if (!std::isfinite(v)) {
    *s.not_finite = true;
    return;
  }
  Keep(s, worksheet_write_number(s.ws, row, col, v, format));
}

// The header row, frozen, and the column widths (in characters).
void Header(const Sheet& s, const std::vector<std::pair<const char*, double>>& columns, lxw_format* bold) {
  lxw_col_t col = 0;
  for (const auto& [title, width] : columns) {
    Keep(s, worksheet_write_string(s.ws, 0, col, title, bold));
    Keep(s, worksheet_set_column(s.ws, col, col, width, nullptr));
    ++col;
  }
  // Freezing at row 1, column 0 keeps the header row in view while scrolling.
  worksheet_freeze_panes(s.ws, 1, 0);
}

void Filter(const Sheet& s, lxw_row_t rows, lxw_col_t cols) {
  // The filter spans rows 0 to rows and columns 0 to cols - 1; a sheet with no data rows gets
  // none.
  if (rows > 0) Keep(s, worksheet_autofilter(s.ws, 0, 0, rows, cols - 1));
}

std::string SystemMessage(int err) { return detail::CleanText(core::base::SystemMessage(err)); }

// The document's title, a plain property (no cell escapes), cut at 255 characters.
std::string bookTitle(const core::analysis::Analysis& a) {
  std::string title = detail::CleanText(a.Title);
  // Example: a 300-character title keeps its first 254 characters, found by decoding 254 times,
  // plus the ellipsis, 255 in all.
  if (core::base::text::CountChars(title) > 255) {
    size_t i = 0;
    for (int n = 0; n < 254; ++n) core::base::text::Decode(title, i);
    title.resize(i);
    title += "…";
  }
  return title;
}

// The workbook's cell formats.
struct Formats {
  lxw_format* bold = nullptr;    // headers
  lxw_format* people = nullptr;  // "#,##0"
  lxw_format* year = nullptr;    // "0"
  lxw_format* wrap = nullptr;    // long texts
};

// The header format both bolds and wraps, so long headers such as the sensitivity ones fit their
// narrow columns.
Formats addFormats(lxw_workbook* book) {
  Formats f;
  f.bold = workbook_add_format(book);
  format_set_bold(f.bold);
  format_set_text_wrap(f.bold);
  f.people = workbook_add_format(book);
  format_set_num_format(f.people, "#,##0");
  f.year = workbook_add_format(book);
  format_set_num_format(f.year, "0");
  f.wrap = workbook_add_format(book);
  format_set_text_wrap(f.wrap);
  return f;
}

// The projection: one row per scenario and year.
void projectionSheet(const Sheet& s, const Formats& f, const scenario::Result* result) {
  Header(s,
         {{"ID", 16}, {"Stsenaarium", 36}, {"Liik", 22}, {"Aasta", 8}, {"Madal", 12}, {"Keskmine", 12},
          {"Kõrge", 12}},
         f.bold);
  lxw_row_t row = 0;
  if (result != nullptr) {
    for (const auto& sc : result->Scenarios) {
      const std::string kind = scenario::Title(sc.Kind);
      for (const auto& p : sc.Series) {
        // The row limit is checked before each row, so series past the sheet's last row are left
        // out and row stays the last row written.
        if (row + 1 >= LXW_ROW_MAX) break;
        ++row;
        Text(s, row, 0, sc.ID);
        Text(s, row, 1, sc.Name);
        Text(s, row, 2, kind);
        // The year is written as a number with format 0, so it shows without a thousands
        // separator.
        Number(s, row, 3, static_cast<double>(p.Year), f.year);
        Number(s, row, 4, p.Low, f.people);
        Number(s, row, 5, p.Central, f.people);
        Number(s, row, 6, p.High, f.people);
      }
    }
  }
  Filter(s, row, 7);
}

// The sensitivity ranking, greatest swing first as the result holds it.
void sensitivitySheet(const Sheet& s, const Formats& f, const scenario::Result* result) {
  Header(s,
         {{"Koht", 6}, {"Võti", 14}, {"Eeldus", 40}, {"Vahe baasiga, eeldus madal", 16},
          {"Vahe baasiga, eeldus kõrge", 16}, {"Kõikumine", 12}},
         f.bold);
  lxw_row_t row = 0;
  if (result != nullptr) {
    for (const auto& v : result->Sensitivity) {
      if (row + 1 >= LXW_ROW_MAX) break;
      ++row;
      // The rank equals the row number, since row 1 holds the first entry.
      Number(s, row, 0, static_cast<double>(row), nullptr);
      Text(s, row, 1, v.Key);
      Text(s, row, 2, v.Title);
      Number(s, row, 3, v.Low, f.people);
      Number(s, row, 4, v.High, f.people);
      Number(s, row, 5, v.Swing, f.people);
    }
  }
  Filter(s, row, 6);
}

// The assumptions with their ranges and provenance.
void assumptionsSheet(const Sheet& s, const Formats& f, const core::analysis::Analysis& a,
                      const scenario::Result* result) {
  Header(s,
         {{"Kehtib", 28}, {"Võti", 14}, {"Eeldus", 40}, {"Ühik", 12}, {"Väärtus", 10}, {"Madal", 10},
          {"Kõrge", 10}, {"Alampiir", 10}, {"Ülempiir", 10}, {"Alus", 60}, {"Päritolu", 22}},
         f.bold);
  // With a result the sheet shows the inputs that run used; without one, the analysis's current
  // assumptions.
  const auto& prevalence = result != nullptr ? result->Inputs.Prevalence : a.Prevalence;
  const auto& trend = result != nullptr ? result->Inputs.Trend : a.Trend;
  const auto& scenarios = result != nullptr ? result->Inputs.Scenarios : a.Scenarios;
  lxw_row_t row = 0;
  auto put = [&](std::string_view scope, const scenario::Assumption& v) {
    if (row + 1 >= LXW_ROW_MAX) return;
    ++row;
    Text(s, row, 0, scope);
    Text(s, row, 1, v.Key);
    Text(s, row, 2, v.Title);
    Text(s, row, 3, v.Unit);
    Number(s, row, 4, v.Value, nullptr);
    Number(s, row, 5, v.Low(), nullptr);
    Number(s, row, 6, v.High(), nullptr);
    Number(s, row, 7, v.Min, nullptr);
    Number(s, row, 8, v.Max, nullptr);
    // Basis is written directly rather than through Text so that it can carry the wrap format; as
    // with Text, an empty result leaves the cell empty.
    const std::string basis = detail::CellText(detail::CleanText(v.Basis));
    if (!basis.empty()) Keep(s, worksheet_write_string(s.ws, row, 9, basis.c_str(), f.wrap));
    Text(s, row, 10, core::provenance::Title(v.Label));
  };
  // Order: prevalence, trend, then effect and compliance for each scenario, with the scope column
  // naming the scenario.
  put("Kõik stsenaariumid", prevalence);
  put("Kõik stsenaariumid", trend);
  for (const auto& sc : scenarios) {
    put(sc.Name, sc.Effect);
    put(sc.Name, sc.Compliance);
  }
  Filter(s, row, 11);
}

// Writes the workbook to file (which libxlsxwriter creates or truncates).
core::base::Result<void> WriteBook(const core::analysis::Analysis& a, const std::string& file) {
  lxw_workbook* book = workbook_new(file.c_str());
  if (book == nullptr) return Error{"töövihikut ei saa luua (mälu ei jätku)"};
  lxw_error error = LXW_NO_ERROR;
  bool not_finite = false;

  std::string title = bookTitle(a);
  // props starts zeroed, so only the title and, when in range, the creation time are set.
  lxw_doc_properties props{};
  props.title = const_cast<char*>(title.c_str());
  // The analysis's own time keeps the document the same for the same analysis.
  if (a.UpdatedAt.unix_seconds > 0 && a.UpdatedAt.unix_seconds < 253402300800) {
    props.created = static_cast<time_t>(a.UpdatedAt.unix_seconds);
  }
  if (error == LXW_NO_ERROR) error = workbook_set_properties(book, &props);

  // Sheets are added in this order, which the tests read back as Prognoos, Tundlikkus, Eeldused.
  const Formats f = addFormats(book);
  const scenario::Result* result = a.Result ? &*a.Result : nullptr;
  projectionSheet(Sheet{workbook_add_worksheet(book, "Prognoos"), &error, &not_finite}, f, result);
  sensitivitySheet(Sheet{workbook_add_worksheet(book, "Tundlikkus"), &error, &not_finite}, f, result);
  assumptionsSheet(Sheet{workbook_add_worksheet(book, "Eeldused"), &error, &not_finite}, f, a, result);

  // The notice (sample data among it) on a sheet of its own after the others,
  // the one the workbook opens on.
  if (const std::string notice = core::analysis::Notice(a); !notice.empty()) {
    Sheet s{workbook_add_worksheet(book, "Teade"), &error, &not_finite};
    Keep(s, worksheet_set_column(s.ws, 0, 0, 100, f.wrap));
    const std::string cell = detail::CellText(detail::CleanText(notice));
    Keep(s, worksheet_write_string(s.ws, 0, 0, cell.c_str(), f.wrap));
    // Activating this sheet makes the workbook open on the notice.
    worksheet_activate(s.ws);
  }

  const lxw_error closed = workbook_close(book);  // writes the file and frees the workbook
  // The workbook is closed before any error returns. The non-finite error comes first, then the
  // first cell error, then any close error.
  if (not_finite) return Error{"töövihikut ei saa kirjutada: selles on arv, mis pole lõplik (NaN või lõpmatus)"};
  if (error == LXW_NO_ERROR) error = closed;
  if (error != LXW_NO_ERROR) return Error{std::string("töövihikut ei saa kirjutada (") + lxw_strerror(error) + ")"};
  return core::base::Ok();
}

// Numbers and widths go into the XML through printf; a locale with a decimal
// comma (a desktop program's) would break the file, so this thread writes in "C".
core::base::Result<void> WriteBookInC(const core::analysis::Analysis& a, const std::string& file) {
  // uselocale changes only this thread's locale, so other threads keep theirs. The previous locale
  // is restored before the C locale is freed, whatever WriteBook returned.
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return Error{"töövihikut ei saa kirjutada: C-lokaati ei saa luua"};
  locale_t old = uselocale(c);
  auto e = WriteBook(a, file);
  uselocale(old);
  freelocale(c);
  return e;
}

// A new empty file from a mkstemp template (its XXXXXX replaced); the errno on failure.
int NewFile(std::string& path_template) {
  // mkstemp creates the file and fills in the template's XXXXXX. The descriptor is closed at once
  // because workbook_new opens the file again by name.
  int fd = ::mkstemp(path_template.data());
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

core::base::Result<std::string> Xlsx(const core::analysis::Analysis& a) {
  // TMPDIR is used when it is set and non-empty, /tmp otherwise.
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kaalukoda-xlsx-XXXXXX";
  if (int err = NewFile(path)) {
    return Error{"töövihiku ajutist faili ei saa luua (" + SystemMessage(err) + ")"};
  }
  core::base::Result<void> e = WriteBookInC(a, path);
  std::string bytes;
  if (e.ok()) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // A failed read turns a successful write into an error.
    if (!in || !all) {
      e = Error{"töövihiku ajutist faili ei saa lugeda"};
    } else {
      bytes = std::move(all).str();
    }
  }
  ::unlink(path.c_str());
  // The temporary file is already removed on every path past NewFile.
  if (!e.ok()) return e.error();
  return bytes;
}

core::base::Result<void> WriteXlsx(const core::analysis::Analysis& a, const std::string& path) {
  // The path is cleaned only for the messages; the real path is used for the file itself.
  const std::string shown = detail::CleanText(path);
  // The temporary name sits next to the target, in the same folder, so rename replaces the target
  // in one step. A missing folder fails here, before anything is written.
  std::string temp = path + ".XXXXXX";
  if (int err = NewFile(temp)) {
    return Error{"töövihikut ei saa salvestada faili „" + shown + "“ (" + SystemMessage(err) + ")"};
  }
  if (auto e = WriteBookInC(a, temp); !e.ok()) {
    ::unlink(temp.c_str());
    return e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which may change it.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"töövihikut ei saa salvestada faili „" + shown + "“ (" + SystemMessage(err) + ")"};
  }
  return core::base::Ok();
}

}  // namespace report::table
