/*
 * Tests the CSV and XLSX exports of an analysis by reading their output back and comparing it with
 * the analysis it came from. CSV text is parsed by the strict local reader ParseCsv, and each row
 * is matched to the scenario and year it must hold. XLSX bytes are written to a temporary file and
 * read by a Python script using openpyxl; its JSON output lands in SheetOut and CellOut. Analyses
 * come from sample JSON files in the source tree or are built in place with Scenario and
 * WithScenarios. Tables of hostile texts pair each input with the cell a reader must get back and,
 * for CSV, the exact bytes the file must hold.
 */
#include "report/table/table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "testing/server_process.h"

namespace report::table {
namespace {

using core::analysis::Analysis;
using core::scenario::RangePoint;
using core::scenario::ScenarioResult;
namespace json = core::base::json;

// Reads a sample analysis from tests/data. A parse failure counts as a test failure and yields an
// empty Analysis, so callers that need a result stop at their own ASSERT on Result.
Analysis Load(const std::string& name) {
  auto a = json::Read<Analysis>(tests::Slurp(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/" + name));
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : Analysis{};
}

// Builds a scenario result whose End is the last point of its series; an empty series leaves End
// at its default.
ScenarioResult Scenario(std::string id, std::string name, std::string kind, std::vector<RangePoint> series) {
  ScenarioResult s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Kind.value = std::move(kind);
  s.Series = std::move(series);
  if (!s.Series.empty()) s.End = s.Series.back();
  return s;
}

// The Result is engaged even for an empty list, which lets the tests tell a result without
// scenarios from no result at all.
Analysis WithScenarios(std::vector<ScenarioResult> scenarios) {
  Analysis a;
  a.Result.emplace();
  a.Result->Scenarios = std::move(scenarios);
  return a;
}

// ---------------------------------------------------------------------------
// CSV

// A strict RFC 4180 reader: records end in CR LF, fields in quotes may hold
// anything with quotes doubled. nullopt when the text breaks the grammar.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& s) {
  std::vector<std::vector<std::string>> rows;
  size_t i = 0;
  // Each pass reads one record. Empty input yields zero records. Every record, the last one
  // included, must end in CR LF, so a missing final CR LF or a bare LF fails the parse.
  while (i < s.size()) {
    std::vector<std::string> row;
    for (;;) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        ++i;
        for (;;) {
          if (i >= s.size()) return std::nullopt;
          if (s[i] == '"') {
            // A doubled quote inside a quoted field stands for one quote, and a single quote
            // closes the field: "a""b" reads as a"b.
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field += s[i++];
        }
      } else {
        while (i < s.size() && s[i] != ',' && s[i] != '\r' && s[i] != '\n') {
          // A quote inside an unquoted field breaks the grammar.
          if (s[i] == '"') return std::nullopt;
          field += s[i++];
        }
      }
      row.push_back(field);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      // After a field only a comma or CR LF may follow, so text after a closing quote, or a lone
      // CR or LF, is rejected. At the end of the text the compare sees an empty substring and also
      // fails.
      if (s.compare(i, 2, "\r\n") != 0) return std::nullopt;
      i += 2;
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The column order every CSV record must follow, compared with the first parsed record.
const std::vector<std::string> kCsvHeader = {"scenario_id", "scenario_name", "kind", "year", "low", "central", "high"};

// A number cell read back with strtod: the whole cell, exactly the value.
void ExpectNumber(const std::string& cell, double want) {
  char* end = nullptr;
  const double got = std::strtod(cell.c_str(), &end);
  // strtod must consume the whole cell and the value must match exactly, so a rounded or
  // comma-decimal number fails. The empty check is needed because on an empty string end stops at
  // the terminator and would pass the second test.
  EXPECT_TRUE(!cell.empty() && *end == '\0') << "not a number: " << cell;
  EXPECT_EQ(got, want) << cell;
}

// The CSV parsed back holds the header and every scenario and year of the result, in order.
void ExpectCsvOfResult(const std::string& csv, const Analysis& a) {
  // rfind from position 0 matches only a prefix, so this fails exactly when the text starts with
  // the mark.
  EXPECT_NE(csv.rfind("\xEF\xBB\xBF", 0), 0u) << "byte-order mark";
  auto rows = ParseCsv(csv);
  ASSERT_TRUE(rows.has_value()) << csv;
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0], kCsvHeader);
  // r walks the data records. The final count check catches extra records, and an analysis without
  // a result must yield the header alone.
  size_t r = 1;
  if (a.Result) {
    for (const auto& s : a.Result->Scenarios) {
      for (const auto& p : s.Series) {
        ASSERT_LT(r, rows->size());
        const auto& row = (*rows)[r++];
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[0], s.ID);
        EXPECT_EQ(row[1], s.Name);
        EXPECT_EQ(row[2], s.Kind.value);
        // The year must be plain integer text, with no separators or decimals.
        EXPECT_EQ(row[3], std::to_string(p.Year));
        ExpectNumber(row[4], p.Low);
        ExpectNumber(row[5], p.Central);
        ExpectNumber(row[6], p.High);
      }
    }
  }
  EXPECT_EQ(r, rows->size());
}

// Both sample files must survive the round trip: every scenario-year of the result appears once,
// in order, with exact numbers.
TEST(CsvTest, SampleDocumentsRoundTrip) {
  for (const char* name : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(name);
    const Analysis a = Load(name);
    ASSERT_TRUE(a.Result.has_value());
    auto csv = Csv(a);
    ASSERT_TRUE(csv.ok()) << csv.error().message;
    ExpectCsvOfResult(*csv, a);
  }
}

TEST(CsvTest, EdgeCases) {
  // Ten scenarios with two years each give 20 data records. 0.1 + 0.2 is 0.30000000000000004 and
  // needs 17 significant digits to round-trip, so ExpectNumber catches any shorter formatting.
  std::vector<ScenarioResult> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(Scenario("s" + std::to_string(i), "Stsenaarium " + std::to_string(i), i == 0 ? "baas" : "alternatiiv",
                           {{2025, 100.0 * i, 150.5 * i, 200.25 * i}, {2026, 1.0 / 3, 2.0 / 3, 0.1 + 0.2}}));
  }
  struct Case {
    const char* label;
    Analysis a;
    const char* raw;  // a piece the CSV holds byte for byte
  } cases[] = {
      {"no result", Analysis{}, "scenario_id,scenario_name,kind,year,low,central,high\r\n"},
      {"result without scenarios", WithScenarios({}), "scenario_id,scenario_name,kind,year,low,central,high\r\n"},
      {"one scenario", WithScenarios({Scenario("baas", "Muudatust ei tehta", "baas", {{2025, 10, 12, 14}})}),
       "\r\nbaas,Muudatust ei tehta,baas,2025,10,12,14\r\n"},
      {"horizon 0: a scenario without years", WithScenarios({Scenario("baas", "B", "baas", {})}), ""},
      {"equal low and high", WithScenarios({Scenario("a", "A", "baas", {{2030, 1234.5, 1234.5, 1234.5}})}),
       ",2030,1234.5,1234.5,1234.5\r\n"},
      {"negative differences stay numbers",
       WithScenarios({Scenario("d", "D", "sekkumine", {{2031, -2775.25, -1500.5, -0.0001}})}),
       ",2031,-2775.25,-1500.5,-0.0001\r\n"},
      {"very small and large numbers",
       WithScenarios({Scenario("x", "X", "baas", {{0, 5e-324, 1e21, 1.7976931348623157e308}})}),
       ",0,5e-324,1e+21,1.7976931348623157e+308\r\n"},
      {"ten scenarios", WithScenarios(ten), "s9,Stsenaarium 9,alternatiiv,2026,"},
  };
  // Each case checks a byte-for-byte piece and then the full parse. An empty piece always matches,
  // so the horizon-0 case rests on the parse alone, where its scenario adds no record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto csv = Csv(c.a);
    ASSERT_TRUE(csv.ok()) << csv.error().message;
    EXPECT_NE(csv->find(c.raw), std::string::npos) << *csv;
    ExpectCsvOfResult(*csv, c.a);
  }
  // Without a result the CSV is exactly the header record and its CR LF.
  auto empty = Csv(Analysis{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "scenario_id,scenario_name,kind,year,low,central,high\r\n");
}

// Each text becomes the name of a one-year scenario. Fields with a quote, comma or CR LF must be
// quoted, with their quotes doubled. Text starting with =, +, -, @, tab or CR must gain a leading
// apostrophe. Control characters are dropped before that check, as the case with \x01 before =1
// shows.
TEST(CsvTest, HostileTexts) {
  struct Case {
    const char* label;
    std::string text;
    std::string cell;  // the field as a reader gets it back
    std::string raw;   // how the field stands in the CSV
  } cases[] = {
      {"markup", "<script>alert(1)</script>", "<script>alert(1)</script>", ",<script>alert(1)</script>,"},
      {"quote", "ütles \"ei\"", "ütles \"ei\"", ",\"ütles \"\"ei\"\"\","},
      {"comma", "a,b", "a,b", ",\"a,b\","},
      {"CR LF inside", "rida 1\r\nrida 2", "rida 1\r\nrida 2", ",\"rida 1\r\nrida 2\","},
      {"formula", "=SUM(A1)", "'=SUM(A1)", ",'=SUM(A1),"},
      {"plus", "+372 5555", "'+372 5555", ",'+372 5555,"},
      {"minus", "-1", "'-1", ",'-1,"},
      {"at", "@cmd", "'@cmd", ",'@cmd,"},
      {"tab first", "\tx", "'\tx", ",'\tx,"},
      {"CR first", "\rx", "'\rx", ",\"'\rx\","},
      {"formula and quote", "=\"a\"", "'=\"a\"", ",\"'=\"\"a\"\"\","},
      {"formula after a control character", "\x01=1", "'=1", ",'=1,"},
      {"invalid UTF-8", "a\xff\xc3z", "a\xEF\xBF\xBD\xEF\xBF\xBDz", ",a\xEF\xBF\xBD\xEF\xBF\xBDz,"},
      {"control characters", std::string("a\x00" "b\x1b[31m\x7f" "c\xc2\x85", 12), "ab[31mc", ",ab[31mc,"},
      {"empty", "", "", "s,,baas,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Analysis a = WithScenarios({Scenario("s", c.text, "baas", {{2025, -1, 0, 1}})});
    auto csv = Csv(a);
    ASSERT_TRUE(csv.ok()) << csv.error().message;
    EXPECT_NE(csv->find(c.raw), std::string::npos) << *csv;
    auto rows = ParseCsv(*csv);
    ASSERT_TRUE(rows.has_value()) << *csv;
    // One header record and one data record: a CR LF inside the quoted name must not split the
    // record.
    ASSERT_EQ(rows->size(), 2u);
    ASSERT_EQ((*rows)[1].size(), 7u);
    EXPECT_EQ((*rows)[1][1], c.cell);
    EXPECT_EQ((*rows)[1][4], "-1");  // a negative number is never prefixed
  }
  // The same rules hold for the identifier and the kind.
  auto csv = Csv(WithScenarios({Scenario("=1+1", "n", "-x", {{2025, 0, 0, 0}})}));
  ASSERT_TRUE(csv.ok());
  EXPECT_NE(csv->find("\r\n'=1+1,n,'-x,2025,0,0,0\r\n"), std::string::npos) << *csv;
}

// NaN and both infinities must make Csv fail with that message instead of writing number text for
// them.
TEST(CsvTest, NumberThatIsNotFiniteFails) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto csv = Csv(WithScenarios({Scenario("s", "S", "baas", {{2025, 0, bad, 0}})}));
    ASSERT_FALSE(csv.ok());
    EXPECT_NE(csv.error().message.find("pole lõplik"), std::string::npos) << csv.error().message;
  }
}

// ---------------------------------------------------------------------------
// XLSX, read back with openpyxl

struct CellOut {
  // One cell as the reader reports it. Number is empty when the JSON carries none, which lets
  // ExpectNumberCell insist that a cell holds a number.
  std::string Type, Text, Format;
  std::optional<double> Number;
};
// Maps the JSON keys of the reader's output to CellOut's fields for json::Read.
constexpr auto JsonFields(const CellOut*) {
  return std::tuple{json::F("type", &CellOut::Type), json::F("text", &CellOut::Text),
                    json::F("format", &CellOut::Format), json::F("number", &CellOut::Number)};
}
// A sheet by name, with its rows in order; row 0 is the header.
struct SheetOut {
  std::string Name;
  std::vector<std::vector<CellOut>> Rows;
};
constexpr auto JsonFields(const SheetOut*) {
  return std::tuple{json::F("name", &SheetOut::Name), json::F("rows", &SheetOut::Rows)};
}

// The workbook's sheets as openpyxl reads them.
std::vector<SheetOut> ReadBack(const std::string& bytes) {
  // The process id in the file name keeps parallel test processes apart. The file is removed
  // before the output is checked.
  const auto path = std::filesystem::temp_directory_path() / ("kaalukoda-table-test-" + std::to_string(::getpid()) + ".xlsx");
  std::ofstream(path, std::ios::binary) << bytes;
  // The child gets a fixed UTF-8 environment and a short PATH, so the JSON it prints is UTF-8
  // whatever the caller's locale.
  auto run = tests::RunProgram(KAALUKODA_PYTHON3, {std::string(KAALUKODA_SOURCE_DIR) + "/report/table/read_xlsx.py", path.string()},
                               {"PYTHONIOENCODING=utf-8", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
  std::filesystem::remove(path);
  EXPECT_EQ(run.code, 0) << "python3 with openpyxl (python3-openpyxl) must read the workbook: " << run.err;
  auto sheets = json::Read<std::vector<SheetOut>>(run.out);
  EXPECT_TRUE(sheets.ok()) << sheets.error().message << "\n" << run.out;
  // On any failure an empty list comes back, and the callers' sheet-count ASSERTs then stop the
  // test.
  return sheets.ok() ? *sheets : std::vector<SheetOut>{};
}

// nullptr when no sheet has the name.
const SheetOut* Find(const std::vector<SheetOut>& sheets, const std::string& name) {
  for (const auto& s : sheets) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// The shown text of each cell, for comparing a row with a header list.
std::vector<std::string> Texts(const std::vector<CellOut>& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(c.Text);
  return out;
}

// libxlsxwriter writes numbers with 16 significant digits.
double Stored(double v) {
  char buf[64];
  // Example: 0.1 + 0.2 prints as 0.3000000000000000 and reads back as 0.3, so the comparison in
  // ExpectNumberCell can be exact. The printf runs in the process locale, which is why the locale
  // test restores C before calling it.
  std::snprintf(buf, sizeof buf, "%.16G", v);
  return std::strtod(buf, nullptr);
}

// A cell must be numeric, hold want after that rounding and carry the given number format. Cells
// written without a format are expected as General.
void ExpectNumberCell(const CellOut& c, double want, const std::string& format) {
  EXPECT_EQ(c.Type, "n");
  ASSERT_TRUE(c.Number.has_value()) << c.Text;
  EXPECT_EQ(*c.Number, Stored(want));
  EXPECT_EQ(c.Format, format);
}

// Header texts per sheet, matched against row 0 of each sheet.
const std::vector<std::string> kProjectionHeader = {"ID", "Stsenaarium", "Liik", "Aasta", "Madal", "Keskmine", "Kõrge"};
const std::vector<std::string> kSensitivityHeader = {"Koht",  "Võti", "Eeldus", "Vahe baasiga, eeldus madal",
                                                     "Vahe baasiga, eeldus kõrge", "Kõikumine"};
const std::vector<std::string> kAssumptionHeader = {"Kehtib",   "Võti",     "Eeldus", "Ühik",
                                                    "Väärtus",  "Madal",    "Kõrge",  "Alampiir",
                                                    "Ülempiir", "Alus",     "Päritolu"};

// The sheets of a's workbook: three, and "Teade" when a has a notice to show.
size_t SheetsOf(const Analysis& a) { return core::analysis::Notice(a).empty() ? 3u : 4u; }

// Writes a's workbook and checks that the bytes start with the ZIP local-file signature every XLSX
// file opens with. It then checks the sheet count, the notice sheet and each named sheet's header
// before handing the sheets back.
std::vector<SheetOut> ReadWorkbook(const Analysis& a) {
  auto bytes = Xlsx(a);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  if (!bytes.ok()) return {};
  EXPECT_EQ(bytes->rfind("PK\x03\x04", 0), 0u);
  auto sheets = ReadBack(*bytes);
  EXPECT_EQ(sheets.size(), SheetsOf(a));
  if (sheets.size() == 4u) {
    EXPECT_EQ(sheets[3].Name, "Teade");
    EXPECT_EQ(sheets[3].Rows.size(), 1u);
    if (!sheets[3].Rows.empty()) {
      EXPECT_EQ(Texts(sheets[3].Rows[0]), std::vector<std::string>{core::analysis::Notice(a)});
    }
  }
  // Sheets are looked up by name here, so the header checks do not depend on sheet order; the
  // callers check order themselves.
  for (const auto& [name, header] : {std::pair{"Prognoos", kProjectionHeader}, std::pair{"Tundlikkus", kSensitivityHeader},
                                     std::pair{"Eeldused", kAssumptionHeader}}) {
    const SheetOut* s = Find(sheets, name);
    EXPECT_NE(s, nullptr) << name;
    if (s == nullptr || s->Rows.empty()) continue;
    EXPECT_EQ(Texts(s->Rows[0]), header) << name;
  }
  return sheets;
}

// A fresh folder for files, removed with everything in it.
struct Folder {
  std::filesystem::path path;
  Folder() {
    // mkdtemp rewrites the XXXXXX in place, which is why the template lives in a writable string.
    std::string t = (std::filesystem::temp_directory_path() / "kaalukoda-table-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // Removes the folder and anything a test left in it, also when an ASSERT ends the test early.
  ~Folder() { std::filesystem::remove_all(path); }
  // The names of the folder's entries, used to prove that no stray temporary file remains.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

// The desktop program runs in the user's locale, where printf writes a decimal
// comma; the workbook's numbers must still be written with a point.
TEST(XlsxTest, DecimalCommaLocaleLeavesNumbersWhole) {
  Folder dir;
  // The et_EE locale is built into the temporary folder and found through LOCPATH, so no
  // system-wide locale has to be installed.
  auto made = tests::RunProgram("/usr/bin/localedef", {"-i", "et_EE", "-f", "UTF-8", (dir.path / "et_EE.UTF-8").string()},
                                {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(made.code, 0) << "localedef (package locales) must build et_EE.UTF-8: " << made.err;
  ::setenv("LOCPATH", dir.path.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "et_EE.UTF-8"), nullptr);
  char probe[16];
  // The probe records whether printf in this process writes a decimal comma while Xlsx runs.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  auto bytes = Xlsx(Load("rich_analysis.json"));
  // The locale is restored before any ASSERT. An ASSERT returns early and would leave the rest of
  // the test binary in et_EE, and Stored's printf must run in C.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  ASSERT_STREQ(probe, "1,5");  // the locale was in force
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  const auto sheets = ReadBack(*bytes);
  ASSERT_EQ(sheets.size(), SheetsOf(Load("rich_analysis.json")));
  ASSERT_GE(sheets[2].Rows.size(), 2u);
  // Row 1 of the assumptions sheet is the first assumption. Its value column must read back as
  // exactly 0.12, which a comma-written number would not.
  ExpectNumberCell(sheets[2].Rows[1][4], 0.12, "General");
  ASSERT_GE(sheets[0].Rows.size(), 2u);
  ExpectNumberCell(sheets[0].Rows[1][5], Load("rich_analysis.json").Result->Scenarios[0].Series[0].Central, "#,##0");
}

TEST(XlsxTest, SampleDocumentsReadBack) {
  for (const char* name : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(name);
    const Analysis a = Load(name);
    ASSERT_TRUE(a.Result.has_value());
    const auto sheets = ReadWorkbook(a);
    ASSERT_EQ(sheets.size(), SheetsOf(a));
    EXPECT_EQ(sheets[0].Name, "Prognoos");
    EXPECT_EQ(sheets[1].Name, "Tundlikkus");
    EXPECT_EQ(sheets[2].Name, "Eeldused");

    const auto& projection = sheets[0].Rows;
    size_t r = 1;
    for (const auto& s : a.Result->Scenarios) {
      for (const auto& p : s.Series) {
        ASSERT_LT(r, projection.size());
        const auto& row = projection[r++];
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[0].Text, s.ID);
        EXPECT_EQ(row[1].Text, s.Name);
        // Unlike the CSV, which holds the raw kind, the workbook shows the kind's title.
        EXPECT_EQ(row[2].Text, core::scenario::Title(s.Kind));
        ExpectNumberCell(row[3], static_cast<double>(p.Year), "0");
        ExpectNumberCell(row[4], p.Low, "#,##0");
        ExpectNumberCell(row[5], p.Central, "#,##0");
        ExpectNumberCell(row[6], p.High, "#,##0");
      }
    }
    EXPECT_EQ(r, projection.size());

    const auto& sensitivity = sheets[1].Rows;
    ASSERT_EQ(sensitivity.size(), a.Result->Sensitivity.size() + 1);
    for (size_t i = 0; i < a.Result->Sensitivity.size(); ++i) {
      const auto& v = a.Result->Sensitivity[i];
      const auto& row = sensitivity[i + 1];
      ASSERT_EQ(row.size(), 6u);
      // The first column is the rank, 1 for the first sensitivity entry, written without a number
      // format.
      ExpectNumberCell(row[0], static_cast<double>(i + 1), "General");
      EXPECT_EQ(row[1].Text, v.Key);
      EXPECT_EQ(row[2].Text, v.Title);
      ExpectNumberCell(row[3], v.Low, "#,##0");
      ExpectNumberCell(row[4], v.High, "#,##0");
      ExpectNumberCell(row[5], v.Swing, "#,##0");
    }

    // Prevalence and trend, then each scenario's effect and compliance, as the run used them.
    const auto& in = a.Result->Inputs;
    std::vector<std::pair<std::string, core::scenario::Assumption>> want = {{"Kõik stsenaariumid", in.Prevalence},
                                                                            {"Kõik stsenaariumid", in.Trend}};
    for (const auto& s : in.Scenarios) {
      want.push_back({s.Name, s.Effect});
      want.push_back({s.Name, s.Compliance});
    }
    const auto& assumptions = sheets[2].Rows;
    // One header row, two shared rows, and two rows for each input scenario.
    ASSERT_EQ(assumptions.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& [scope, v] = want[i];
      SCOPED_TRACE(v.Key);
      const auto& row = assumptions[i + 1];
      ASSERT_EQ(row.size(), 11u);
      EXPECT_EQ(row[0].Text, scope);
      EXPECT_EQ(row[1].Text, v.Key);
      EXPECT_EQ(row[2].Text, v.Title);
      EXPECT_EQ(row[3].Text, v.Unit);
      ExpectNumberCell(row[4], v.Value, "General");
      ExpectNumberCell(row[5], v.Low(), "General");
      ExpectNumberCell(row[6], v.High(), "General");
      ExpectNumberCell(row[7], v.Min, "General");
      ExpectNumberCell(row[8], v.Max, "General");
      EXPECT_EQ(row[9].Text, v.Basis);
      EXPECT_EQ(row[10].Text, core::provenance::Title(v.Label));
    }
  }
}

// Without a result the assumptions come from the analysis itself; the changed title proves the row
// is read from a.Prevalence. The projection and sensitivity sheets keep only their header rows.
TEST(XlsxTest, WithoutResultTheAssumptionsOfTheAnalysis) {
  Analysis a = Load("typical_analysis.json");
  a.Result.reset();
  a.Prevalence.Title = "Osakaal ilma tulemuseta";
  const auto sheets = ReadWorkbook(a);
  ASSERT_EQ(sheets.size(), SheetsOf(a));
  EXPECT_EQ(sheets[0].Rows.size(), 1u);
  EXPECT_EQ(sheets[1].Rows.size(), 1u);
  // Header, prevalence, trend, then effect and compliance for each scenario: 3 + 2 × scenarios
  // rows.
  ASSERT_EQ(sheets[2].Rows.size(), 3 + 2 * a.Scenarios.size());
  EXPECT_EQ(sheets[2].Rows[1][2].Text, "Osakaal ilma tulemuseta");
}

TEST(XlsxTest, HostileTextsComeOutWhole) {
  // A cell holds at most 32767 UTF-16 units. 40000 x must come out as 32766 x plus a one-unit
  // ellipsis, which fills the cell exactly.
  const std::string long_word(40000, 'x');
  const std::string emoji_run = std::string(32765, 'y') + "\xF0\x9F\x98\x80" + "zz";  // U+1F600 takes two units
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  } cases[] = {
      {"markup", "<script>alert(1)</script> ]]> & \"'", "<script>alert(1)</script> ]]> & \"'"},
      {"formula stays text", "=SUM(A1)", "=SUM(A1)"},
      {"plus, minus, at", "+1 -1 @a", "+1 -1 @a"},
      {"CR LF and lone CR become LF", "a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"tab kept", "a\tb", "a\tb"},
      {"control characters removed", std::string("a\x00" "b\x01\x1f\x7f" "c\xc2\x9f", 9), "abc"},
      {"invalid UTF-8", "a\xff\xe2\x82z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"non-characters removed", "a\xEF\xBF\xBE\xEF\xBF\xBFz", "az"},
      {"bidirectional controls shown as U+FFFD", "a\u202Eb\u2066c\u2069d\u202Ae\u202C",
       "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFD"},
      {"escape-like text", "_x0041_ ja _x000D_", "_x0041_ ja _x000D_"},
      {"leading and trailing spaces", "  a  ", "  a  "},
      {"long word cut at Excel's limit", long_word, std::string(32766, 'x') + "…"},
      {"a character outside the basic plane is not split", emoji_run, std::string(32765, 'y') + "…"},
  };
  // One workbook holds every case: case i is scenario i, sensitivity row i and
  // the effect of input scenario i.
  Analysis a = WithScenarios({});
  for (const auto& c : cases) {
    a.Result->Scenarios.push_back(Scenario("s", c.text, "baas", {{2025, 1, 2, 3}}));
    // The same text goes in as the sensitivity entry read back from column 2 of that sheet.
    a.Result->Sensitivity.push_back({"k", c.text, -1, -2, 1});
    core::scenario::Scenario in;
    in.Effect.Basis = c.text;
    a.Result->Inputs.Scenarios.push_back(in);
  }
  const auto sheets = ReadWorkbook(a);
  ASSERT_EQ(sheets.size(), SheetsOf(a));
  const size_t n = std::size(cases);
  ASSERT_EQ(sheets[0].Rows.size(), n + 1);
  ASSERT_EQ(sheets[1].Rows.size(), n + 1);
  // The effect of input scenario i sits at row 2i + 3, after the header, prevalence and trend
  // rows, and its Basis is in column 9.
  ASSERT_EQ(sheets[2].Rows.size(), 2 * n + 3);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sheets[0].Rows[i + 1][1].Text, c.want);
    // Type s marks a string cell, so a text like =SUM(A1) is stored as text, not as a formula.
    EXPECT_EQ(sheets[0].Rows[i + 1][1].Type, "s");
    EXPECT_EQ(sheets[1].Rows[i + 1][2].Text, c.want);
    EXPECT_EQ(sheets[2].Rows[2 * i + 3][9].Text, c.want);
  }
}

// A workbook of sample figures says so on the sheet it opens on.
TEST(XlsxTest, SampleDataNoticeOnItsOwnSheet) {
  Analysis a = Load("typical_analysis.json");
  // The notice is cleared and the population marked as sample data, so any notice sheet must come
  // from that mark alone.
  a.Notice.clear();
  a.Population.Meta.Kind = "näidisandmed";
  const auto sheets = ReadWorkbook(a);
  ASSERT_EQ(sheets.size(), 4u);
  EXPECT_EQ(sheets[3].Name, "Teade");
  ASSERT_EQ(sheets[3].Rows.size(), 1u);
  EXPECT_EQ(Texts(sheets[3].Rows[0]), std::vector<std::string>{std::string(core::analysis::kSampleDataNotice)});
}

TEST(XlsxTest, EdgeCases) {
  std::vector<ScenarioResult> ten;
  // Ten one-year scenarios whose lows run from 0 down to -49.5 in steps of -5.5.
  for (int i = 0; i < 10; ++i) ten.push_back(Scenario("s" + std::to_string(i), "S", "alternatiiv", {{2025, -5.5 * i, 0, 5}}));
  struct Case {
    const char* label;
    Analysis a;
    size_t rows;  // of the projection sheet, header included
  } cases[] = {
      {"no result", Analysis{}, 1},
      {"horizon 0", WithScenarios({Scenario("b", "B", "baas", {{2025, 7, 7, 7}})}), 2},
      {"negative differences", WithScenarios({Scenario("d", "D", "sekkumine", {{2030, -2775.25, -1500.5, -0.5}})}), 2},
      {"ten scenarios", WithScenarios(ten), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sheets = ReadWorkbook(c.a);
    ASSERT_EQ(sheets.size(), SheetsOf(c.a));
    ASSERT_EQ(sheets[0].Rows.size(), c.rows);
    if (c.a.Result) {
      size_t r = 1;
      for (const auto& s : c.a.Result->Scenarios) {
        for (const auto& p : s.Series) {
          const auto& row = sheets[0].Rows[r++];
          ExpectNumberCell(row[4], p.Low, "#,##0");
          ExpectNumberCell(row[5], p.Central, "#,##0");
          ExpectNumberCell(row[6], p.High, "#,##0");
        }
      }
    }
  }
}

// A NaN projection value and an infinite trend on an analysis without a result must both fail. The
// second reaches the assumptions sheet through its fallback to the analysis's own assumptions.
TEST(XlsxTest, NumberThatIsNotFiniteFails) {
  Analysis nan_projection = WithScenarios({Scenario("s", "S", "baas", {{2025, 0, std::nan(""), 0}})});
  Analysis infinite_assumption;
  infinite_assumption.Trend.Value = HUGE_VAL;
  for (const Analysis* a : {&nan_projection, &infinite_assumption}) {
    auto bytes = Xlsx(*a);
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().message.find("pole lõplik"), std::string::npos) << bytes.error().message;
  }
}

TEST(XlsxTest, WriteToPathReplacesTheFileWhole) {
  Folder dir;
  const std::string path = (dir.path / "analüüs.xlsx").string();
  // Old content that a partial write would leave in view.
  std::ofstream(path) << "vana sisu";
  const Analysis a = Load("rich_analysis.json");
  auto e = WriteXlsx(a, path);
  ASSERT_TRUE(e.ok()) << e.error().message;
  // The rich sample's six scenario-years plus the header make seven projection rows.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"analüüs.xlsx"});  // no temporary file left
  const auto sheets = ReadBack(tests::Slurp(path));
  ASSERT_EQ(sheets.size(), SheetsOf(a));
  EXPECT_EQ(sheets[0].Rows.size(), 7u);
}

TEST(XlsxTest, WriteToMissingFolderFailsWithoutFiles) {
  Folder dir;
  // The parent folder does not exist, so no temporary file can be made. The message must quote the
  // path in „“, and the folder must stay empty.
  const std::string path = (dir.path / "puudub" / "a.xlsx").string();
  auto e = WriteXlsx(Load("rich_analysis.json"), path);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("„" + path + "“"), std::string::npos) << e.error().message;
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace report::table
