// kaalukoda-cli report: the real binary prints the analysis view's labels,
// the same rows the desktop program draws.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/present/present.h"
#include "core/base/json.h"
#include "tests/cli_harness.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using tests::Outcome;

// Runs "kaalukoda-cli report" with the arguments and the input.
Outcome report(std::vector<std::string> args, const std::string& input) {
  // Prepends the report subcommand to the caller's arguments.
  args.insert(args.begin(), "report");
  return tests::RunCli(args, input);
}

const fs::path kTypical = fs::path(KAALUKODA_SOURCE_DIR) / "tests" / "data" / "typical_analysis.json";

// An analysis on sample figures says so right under its title; a text with
// bidirectional controls reorders nothing.
TEST(CliReport, SampleDataNoticeOnTopAndNoBidiControls) {
  // U+202E, U+2067, U+2069, U+202A and U+202C are Unicode bidirectional controls, each expected as
  // U+FFFD in the output; the population's meta kind marks sample data.
  const std::string input = R"({"title":"Pealkiri\u202Eesrever","notice":"Teade\u2067x\u2069.",
      "population":{"meta":{"id":"naidis-rahvastik","kind":"näidisandmed"},"points":[{"year":2024,"value":10}]},
      "risks":[{"text":"Risk\u202Atekst\u202C","severity":"kõrge"}]})";
  Outcome r = report({}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  // The sample-data notice follows the title on a line marked ℹ, joined with the record's own
  // notice; only the hypothesis and risks headers appear.
  EXPECT_EQ(r.out, "Pealkiri\uFFFDesrever\nℹ " + std::string(core::analysis::kSampleDataNotice) +
                       " Teade\uFFFDx\uFFFD.\n1. Hüpotees\n5. Riskid\n• Risk\uFFFDtekst\uFFFD (kõrge)\n");
}

TEST(CliReport, PrintsTheViewsLabels) {
  const std::string typical = readFile(kTypical);
  auto analysis = core::base::json::Read<core::analysis::Analysis>(typical);
  ASSERT_TRUE(analysis.ok());
  std::string want;
  // The expected text is built from the same presenter functions that make the view's rows, one
  // label per line.
  for (const auto& l : app::present::Labels(app::present::ViewRows(*analysis, ""))) want += l + "\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {"a file", {kTypical.string()}, "", want},
      {"standard input", {}, typical, want},
      {"an empty record: empty title and the hypothesis header", {"-"}, "{}", "\n1. Hüpotees\n"},
      {"sections with gaps",
       {}, R"({"title":"T","risks":[{"text":"Piiriülene ost","severity":"kõrge"}]})",
       "T\n1. Hüpotees\n5. Riskid\n• Piiriülene ost (kõrge)\n"},
  };
  // An empty record prints an empty title line and the hypothesis header, and section numbers keep
  // their gaps, so risks stay section 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = report(c.args, c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
  // Neither button nor the separator is printed.
  EXPECT_EQ(want.find("← Tagasi"), std::string::npos);
  EXPECT_EQ(want.find("Ava täielik tööala veebis"), std::string::npos);
  EXPECT_NE(want.find("\n3. Stsenaariumid ("), std::string::npos);
}

TEST(CliReport, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err_start;
  } cases[] = {
      {"not JSON", {}, "{\"id\":", 1, "analüüsi ei saa lugeda: "},
      {"missing file", {"/nonexistent/a.json"}, "", 1, "faili „/nonexistent/a.json“ ei ole\n"},
      {"two files", {"a", "b"}, "", 2, "kaalukoda-cli: "},
  };
  // Only the start of standard error is compared: a read error, a missing file quoted in „“, or a
  // usage error for two files with exit 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = report(c.args, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
  }
}

}  // namespace
