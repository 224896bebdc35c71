// kaalukoda-cli as a whole and its format command: the real binary, with its
// standard streams on files, checked for output, error line and exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_harness.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode so the bytes reach the comparison unchanged; a file that
// cannot be opened yields an empty string, which the first format test guards against.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the command-line tool is started on it.
void Write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

using tests::Outcome;

// A scratch folder of the test, removed with everything in it at the end.
class CliTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and creates the folder; on failure the assertion ends the
  // test before dir_ is set.
  void SetUp() override {
    char tmpl[] = "/tmp/kaalukoda-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs kaalukoda-cli with args and the given standard input.
  Outcome Cli(const std::vector<std::string>& args, const std::string& input = "") {
    // Only the arguments and standard input are passed on; dir_ reaches the tool only through
    // paths placed in args.
    return tests::RunCli(args, input);
  }

  // The scratch folder from SetUp; cases write their input files under it and build expected
  // messages from its absolute path.
  fs::path dir_;
};

// Resolved from KAALUKODA_SOURCE_DIR, so the checked-in data is found whatever the working folder
// of the test run.
std::string Fixture(const char* name) { return Read(fs::path(KAALUKODA_SOURCE_DIR) / "tests" / "data" / name); }

// Counts newline characters only, so "x\n" is one line and "{}" with no final newline is zero.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Each case compares only a prefix of standard output as long as want, so a case can pin just the
// start of the wire form while the length and last-byte checks cover the rest.
TEST_F(CliTest, FormatWritesTheCompactWireForm) {
  const std::string rich = Fixture("rich_analysis.json");
  ASSERT_FALSE(rich.empty());
  const std::string rich_path = (fs::path(KAALUKODA_SOURCE_DIR) / "tests" / "data" / "rich_analysis.json").string();
  // Whitespace around every token and blank lines around the object; the expected output has no
  // spaces and writes the absent title, idea and seeded as empty strings and false.
  Write(dir_ / "spaced.json", "\n {\n  \"id\" : \"x\" ,\n  \"restored_from\" : 2\n }\n\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want;
  };
  // The first three cases feed the same fixture by path, on standard input, and on standard input
  // named "-", and expect it back byte for byte, so the fixture must already be in the compact
  // form.
  Case cases[] = {
      {"from a file", {"format", rich_path}, "", rich},
      {"from standard input", {"format"}, rich, rich},
      {"from standard input named -", {"format", "-"}, rich, rich},
      {"spaces and line breaks removed", {"format", (dir_ / "spaced.json").string()}, "",
       "{\"id\":\"x\",\"title\":\"\",\"idea\":\"\",\"seeded\":false,"},
      {"empty object gives the zero analysis", {"format"}, "{}", "{\"id\":\"\",\"title\":\"\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Cli(c.args, c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want);
    // One newline that is also the last byte means the whole output is a single line ending in a
    // newline.
    EXPECT_EQ(Lines(r.out), 1u);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
  }
  // Only the first 45 bytes of "spaced.json" were pinned above; this checks that restored_from is
  // written as the last field, directly before the closing brace and newline.
  EXPECT_NE(Cli({"format"}, "{\"restored_from\":2}").out.find(",\"restored_from\":2}\n"), std::string::npos);
}

// Every refusal must exit 1, print nothing on standard output and exactly one error line whose
// byte offset points at the trouble: "{\"id\":" is 6 bytes long, so byte 6 is the end of input,
// and in "{\"horizon\":5.5}" the value starts at byte 11.
TEST_F(CliTest, FormatFailsWithOneLineAndNoOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err_start;
  };
  // The number-too-large case pins only the shared prefix, leaving the rest of the message free.
  Case cases[] = {
      {"not well-formed", {"format"}, "{\"id\":", "analüüsi ei saa lugeda: vigane JSON (bait 6"},
      {"empty input", {"format"}, "", "analüüsi ei saa lugeda: vigane JSON (bait 0): "},
      {"wrong type", {"format", "-"}, "{\"horizon\":5.5}", "analüüsi ei saa lugeda: vigane JSON (bait 11, väli „horizon“)"},
      {"trailing garbage", {"format"}, "{} {}", "analüüsi ei saa lugeda: vigane JSON (bait 3): "},
      {"an array, not an analysis", {"format"}, "[]", "analüüsi ei saa lugeda: vigane JSON (bait 0): "},
      {"number too large", {"format"}, "{\"prevalence\":{\"value\":1e400}}", "analüüsi ei saa lugeda: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Cli(c.args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
  }
}

// File trouble in Estonian words, and names from outside shown without
// anything a terminal would act on.
TEST_F(CliTest, FileErrorsInEstonian) {
  // Expected messages embed this absolute path, so each case's error text is built from it.
  const std::string dir = dir_.string();
  // "plain" is a file, so the path "plain/x.json" has a part that is not a folder.
  Write(dir_ / "plain", "{}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"missing file", {"format", dir + "/puudub.json"}, "faili „" + dir + "/puudub.json“ ei ole\n"},
      {"a folder", {"flaws", dir}, "„" + dir + "“ on kaust, mitte fail\n"},
      {"a file in place of a folder", {"guard", dir + "/plain/x.json"},
       "faili „" + dir + "/plain/x.json“ ei ole (tee osa ei ole kaust)\n"},
      {"control characters in the name", {"report", dir + "/\x1b[2Jx\u202e\x9b.json"},
       "faili „" + dir + "/\uFFFD[2Jx\uFFFD\uFFFD.json“ ei ole\n"},
      {"control characters in an option", {"format", "--\x1b[31m"}, "kaalukoda-cli: tundmatu valik --\uFFFD[31m\n"},
  };
  // In the names, ESC, U+202E and the lone byte 0x9b each become one U+FFFD while the printable
  // "[2J" stays; only the start of standard error is compared and the exit code is not checked
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Cli(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

// Usage errors must exit 2 with nothing on standard output and some message on standard error; the
// text itself is not pinned.
TEST_F(CliTest, BadUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  Case cases[] = {
      {"no command", {}},
      {"unknown command", {"vorminda"}},
      {"unknown option", {"format", "--kiirelt"}},
      {"two files", {"format", "a.json", "b.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input "{}" is a valid analysis, so a failure here cannot come from parsing.
    Outcome r = Cli(c.args, "{}");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CliTest, HelpListsTheCommands) {
  Outcome r = Cli({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("format [FAIL]"), std::string::npos) << r.out;
  Outcome sub = Cli({"format", "--help"});
  EXPECT_EQ(sub.code, 0);
  // rfind with position 0 can only match at the start, so this is a starts-with test on the format
  // command's own help text.
  EXPECT_EQ(sub.out.rfind("Kasutus: kaalukoda-cli format", 0), 0u) << sub.out;
}

}  // namespace
