// kaalukoda-cli export: the real binary writes the report documents, the
// tables and the charts, to standard output or whole into a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "report/document/document.h"
#include "tests/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using report::document::Format;
using tests::Outcome;

// Binary mode keeps the bytes exactly as written, for comparison with the renderer's output.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sorted names of everything in the directory, to show that no extra file is left behind.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes args by value so the export subcommand can be prepended without touching the caller's
// vector.
Outcome exportWith(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "export");
  return tests::RunCli(args, input);
}

const fs::path kTypical = fs::path(KAALUKODA_SOURCE_DIR) / "tests" / "data" / "typical_analysis.json";

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; on a
// parse failure the test continues with an empty Analysis.
core::analysis::Analysis typical() {
  auto a = core::base::json::Read<core::analysis::Analysis>(readFile(kTypical));
  EXPECT_TRUE(a.ok());
  return a.ok() ? *a : core::analysis::Analysis{};
}

TEST(CliExport, WritesEachFormatAsTheRendererMakesIt) {
  const auto a = typical();
  struct Case {
    std::vector<std::string> args;
    Format format;
  } cases[] = {
      {{"--format", "md"}, Format::kMarkdown},
      {{"--format", "html"}, Format::kHtml},
      {{"--format", "csv"}, Format::kCsv},
      {{"--format", "svg"}, Format::kSvgProjection},
      {{"--format", "svg", "--chart", "projection"}, Format::kSvgProjection},
      {{"--format=svg", "--chart=sensitivity"}, Format::kSvgSensitivity},
  };
  tests::TempDir dir;
  // svg without --chart must render the projection chart, the same as --chart projection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The expected bytes come straight from the renderer, so the command must add nothing to them,
    // not even a newline.
    auto want = report::document::Render(a, c.format);
    ASSERT_TRUE(want.ok()) << want.error().message;

    // A file argument, standard output: the document byte for byte, nothing added.
    auto args = c.args;
    args.push_back(kTypical.string());
    Outcome r = exportWith(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, *want);

    // Standard input, --out: the same bytes in the file, nothing on standard output.
    const std::string out = dir / "out";
    // The same out path is overwritten by each case in turn.
    args = c.args;
    args.insert(args.end(), {"--out", out});
    r = exportWith(args, readFile(kTypical));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(out), *want);
  }
}

TEST(CliExport, WritesTheWorkbookOnlyIntoAFile) {
  tests::TempDir dir;
  const std::string out = dir / "analuus.xlsx";
  Outcome r = exportWith({"--format", "xlsx", "--out", out, kTypical.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // An xlsx workbook is a zip archive, whose first four bytes are the local file header signature
  // PK 03 04.
  EXPECT_EQ(readFile(out).substr(0, 4), std::string("PK\x03\x04", 4));
  // Only the workbook remains in the directory, and its mode is exactly owner read and write.
  EXPECT_EQ(filesIn(fs::path(out).parent_path()), std::vector<std::string>{"analuus.xlsx"});
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CliExport, RefusesBadUsageBeforeReadingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no format", {}, "käsule export puudub valik --format"},
      {"an unknown format", {"--format", "pdf"}, "tundmatu vorming „pdf“"},
      {"a chart for a table", {"--format", "csv", "--chart", "projection"}, "valik --chart käib ainult vorminguga svg"},
      {"an unknown chart", {"--format", "svg", "--chart", "pie"}, "tundmatu joonis „pie“"},
      {"a workbook to standard output", {"--format", "xlsx"}, "vorming xlsx kirjutatakse ainult faili"},
      {"a workbook to \"-\"", {"--format", "xlsx", "--out", "-"}, "vorming xlsx kirjutatakse ainult faili"},
      {"two files", {"--format", "md", "a.json", "b.json"}, "liiga palju argumente"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard input holds "{}", so each case fails on its arguments alone, with exit 2, the
    // reason and a pointer to --help.
    Outcome r = exportWith(c.args, "{}");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Vaata: kaalukoda-cli --help"), std::string::npos) << r.err;
  }
}

TEST(CliExport, LeavesTheOldFileWholeWhenItCannotWrite) {
  tests::TempDir dir;
  const std::string out = dir / "aruanne.html";
  tests::Spit(out, "vana sisu");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, message;
  } cases[] = {
      {"a document that is not JSON", {"--format", "html"}, "{\"title\":", "analüüsi ei saa lugeda: "},
      {"a record of the wrong shape", {"--format", "xlsx"}, "{\"horizon\":\"viis\"}", "analüüsi ei saa lugeda: "},
      {"a chart without a projection", {"--format", "svg"}, "{\"result_error\":\"Sihtrühma andmed puuduvad.\"}",
       "Sihtrühma andmed puuduvad."},
      {"a missing input file", {"--format", "md", (dir / "puudub.json")}, "", "puudub.json“ ei ole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--out", out});
    // For the chart case the analysis's own result_error text is the message.
    Outcome r = exportWith(args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Each failure must leave the existing file with its old contents and no other file beside it.
    EXPECT_EQ(readFile(out), "vana sisu");
    EXPECT_EQ(filesIn(fs::path(out).parent_path()), std::vector<std::string>{"aruanne.html"});
  }
}

TEST(CliExport, SaysInEstonianWhyTheFileCannotBeWritten) {
  tests::TempDir dir;
  const std::string out = dir / "puudub/aruanne.md";
  // The parent directory does not exist; the message quotes the path in „“ and gives the system's
  // reason in Estonian.
  Outcome r = exportWith({"--format", "md", "--out", out, kTypical.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "faili „" + out + "“ ei saa salvestada (faili või kausta ei ole)\n");
}

}  // namespace
