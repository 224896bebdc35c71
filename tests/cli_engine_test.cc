// The engine commands of kaalukoda-cli: recompute, answer and project. Each test
// runs the real binary with its standard streams on files and checks standard
// output, standard error and the exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "tests/cli_harness.h"
#include "core/scenario/scenario.h"

namespace {

namespace json = core::base::json;
using core::analysis::Analysis;

using tests::Outcome;
using tests::TempDir;

// Reads the checked-in typical analysis whole, so the binary and the library can be fed the same
// bytes.
std::string Fixture() { return tests::Slurp(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/typical_analysis.json"); }

core::base::Time At(const char* text) { return core::base::ParseTime(text).value(); }

// One line of compact JSON.
void ExpectJSONLine(const Outcome& o) {
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Asserting first stops the helper before back() would be called on an empty string.
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  // The first newline must be the final byte, so the output is exactly one line ended by a
  // newline.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
}

// Population 400, 440, 480 rises by 40 a year, and the intervention has effect 0.5 and compliance
// 0.5; the expected Trend of 40 equals that yearly step and the expected DiffPct of -0.25 equals
// minus their product.
const char* kWorkedInputs =
    R"({"target":{"min":13,"max":17},"population":{"points":[{"year":2022,"value":400},{"year":2023,"value":440},)"
    R"({"year":2024,"value":480}]},"prevalence":{"key":"p","title":"Osakaal","value":0.25,"half":0.05,"min":0,"max":1},)"
    R"("trend":{"key":"d","title":"Trend"},"horizon":2,"scenarios":[{"id":"b","name":"Baas","kind":"baas"},)"
    R"({"id":"v","name":"Keeld","kind":"sekkumine","effect":{"key":"e","value":0.5,"max":1},)"
    R"("compliance":{"key":"k","value":0.5,"max":1}}],"indicator":"tarbijad"})";

// ---------------------------------------------------------------------------
// project

TEST(CliProject, WorkedExample) {
  // The --now instant 02:00+02:00 is 00:00 UTC, so computed_at must come out in that normalized Z
  // form.
  Outcome o = tests::RunCli({"project", "--now", "2026-01-01T02:00:00+02:00"}, kWorkedInputs);
  ExpectJSONLine(o);
  auto r = json::Read<core::scenario::Result>(o.out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ModelID, "zq-cohort-v1");
  EXPECT_NE(o.out.find("\"computed_at\":\"2026-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(r->Trend, 40);
  ASSERT_EQ(r->Scenarios.size(), 2u);
  EXPECT_NEAR(r->Scenarios[1].Diff.Central, -35, 1e-9);
  EXPECT_NEAR(r->Scenarios[1].DiffPct, -0.25, 1e-12);
  // Four entries, as many as the keyed parameters p, d, e and k in the inputs, with p first.
  ASSERT_EQ(r->Sensitivity.size(), 4u);
  EXPECT_EQ(r->Sensitivity[0].Key, "p");

  // The same as the library's Run, byte for byte.
  auto in = json::Read<core::scenario::Inputs>(kWorkedInputs);
  ASSERT_TRUE(in.ok());
  // Run at the UTC spelling of the command's --now, so byte equality also shows that the command
  // normalizes the offset before running.
  auto direct = core::scenario::Run(*in, At("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(o.out, json::Write(*direct).value() + "\n");
}

TEST(CliProject, FileArgumentAndInlineNow) {
  TempDir dir;
  tests::Spit(dir / "file.json", kWorkedInputs);
  // The --now=value spelling with a file path must give the same bytes as "-" reading standard
  // input.
  Outcome o = tests::RunCli({"project", "--now=2026-01-01T00:00:00Z", dir / "file.json"});
  ExpectJSONLine(o);
  Outcome viaStdin = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z", "-"}, kWorkedInputs);
  ExpectJSONLine(viaStdin);
  EXPECT_EQ(o.out, viaStdin.out);
}

TEST(CliProject, HorizonReplacedInOutput) {
  std::string in = kWorkedInputs;
  // Replaces exactly the 11 characters of "horizon":2 with a horizon of 16.
  in.replace(in.find("\"horizon\":2"), 11, "\"horizon\":16");
  Outcome o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z"}, in);
  ExpectJSONLine(o);
  auto r = json::Read<core::scenario::Result>(o.out);
  ASSERT_TRUE(r.ok());
  // The echoed inputs carry a horizon of 5, not the 16 given, and the projection has one row more
  // than that horizon.
  EXPECT_EQ(r->Inputs.Horizon, 5);
  EXPECT_EQ(r->Projection.size(), 6u);
}

TEST(CliProject, WithoutNowUsesTheClock) {
  // The run must stamp a time between these two clock readings; one second of slack on each side
  // covers whole-second rounding.
  const auto before = std::time(nullptr);
  Outcome o = tests::RunCli({"project"}, kWorkedInputs);
  const auto after = std::time(nullptr);
  ExpectJSONLine(o);
  auto r = json::Read<core::scenario::Result>(o.out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ComputedAt.offset_seconds, 0);
  EXPECT_GE(r->ComputedAt.unix_seconds, before - 1);
  EXPECT_LE(r->ComputedAt.unix_seconds, after + 1);
}

TEST(CliProject, ProjectionErrorsAlone) {
  // A projection error exits 1 with only its message and a newline on standard error, nothing on
  // standard output.
  Outcome o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z"}, R"({"scenarios":[{"id":"b","kind":"baas"}]})");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "sihtrühma rahvastikuandmed puuduvad\n");

  o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z"}, "{}");  // the population error comes first
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "sihtrühma rahvastikuandmed puuduvad\n");

  // With a population but only an intervention scenario, the missing base scenario is reported
  // instead.
  o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z"},
          R"({"population":{"points":[{"year":2024,"value":480}]},"scenarios":[{"id":"v","kind":"sekkumine"}]})");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "baasstsenaarium puudub\n");
}

TEST(CliProject, BadInputAndUsage) {
  // Data errors (a non-integer horizon, an unreadable file) exit 1; the usage errors below (a bad
  // or missing --now value, two files, an option of another command) exit 2.
  Outcome o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z"}, R"({"horizon":2.5})");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(o.err.empty());

  o = tests::RunCli({"project", "--now", "2026-01-01T00:00:00Z", "/nonexistent/inputs.json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");

  // The usage message names both the option and the expected format.
  o = tests::RunCli({"project", "--now", "eile"}, kWorkedInputs);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("--now"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("RFC 3339"), std::string::npos) << o.err;

  o = tests::RunCli({"project", "--now"}, kWorkedInputs);
  EXPECT_EQ(o.code, 2);
  o = tests::RunCli({"project", "a.json", "b.json"});
  EXPECT_EQ(o.code, 2);
  o = tests::RunCli({"project", "--id", "x"}, kWorkedInputs);
  EXPECT_EQ(o.code, 2);
}

// ---------------------------------------------------------------------------
// recompute

TEST(CliRecompute, Fixture) {
  // Fractional seconds survive and the offset is normalized: 12:00:00.5+02:00 becomes 10:00:00.5Z
  // in both timestamps.
  Outcome o = tests::RunCli({"recompute", "--now", "2026-03-01T12:00:00.5+02:00"}, Fixture());
  ExpectJSONLine(o);
  EXPECT_NE(o.out.find("\"updated_at\":\"2026-03-01T10:00:00.5Z\""), std::string::npos);
  EXPECT_NE(o.out.find("\"computed_at\":\"2026-03-01T10:00:00.5Z\""), std::string::npos);

  auto a = json::Read<Analysis>(Fixture());
  ASSERT_TRUE(a.ok());
  // Recompute changes the analysis in place; the command's output must equal its serialization
  // plus a newline.
  core::analysis::Recompute(*a, At("2026-03-01T12:00:00.5+02:00"));
  EXPECT_TRUE(o.out == json::Write(*a).value() + "\n");
}

TEST(CliRecompute, FixtureIsAFixedPoint) {
  // The fixture was written by recompute at its own updated_at.
  auto a = json::Read<Analysis>(Fixture());
  ASSERT_TRUE(a.ok());
  // The fixture's own updated_at, formatted back to text, is the instant at which recompute must
  // reproduce the file byte for byte.
  const std::string at = core::base::FormatTime(a->UpdatedAt).value();
  TempDir dir;
  tests::Spit(dir / "file.json", Fixture());
  Outcome o = tests::RunCli({"recompute", "--now", at, dir / "file.json"});
  ExpectJSONLine(o);
  std::string want = Fixture();  // the file ends with the newline that the command writes
  EXPECT_TRUE(o.out == want) << "recompute at the fixture's own updated_at changed it";
}

TEST(CliRecompute, EmptyPopulation) {
  // Unlike project, recompute still exits 0 on an empty record: the reason goes into result_error,
  // result is left out, and updated_at takes the --now instant.
  Outcome o = tests::RunCli({"recompute", "--now", "2026-01-01T00:00:00Z"}, "{}");
  ExpectJSONLine(o);
  EXPECT_NE(o.out.find(
                "\"result_error\":\"Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("\"result\":"), std::string::npos);
  EXPECT_NE(o.out.find("\"updated_at\":\"2026-01-01T00:00:00Z\""), std::string::npos);
}

// A crafted base year cannot make the projection overflow: the analysis comes
// back with the projection's reason instead of a result.
TEST(CliRecompute, YearOutsideTheCalendar) {
  auto a = json::Read<Analysis>(Fixture());
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(a->Population.Points.empty());
  // The largest signed 64-bit value, far outside the range 1 to 9999 that the expected message
  // states.
  a->Population.Points.back().Year = 9223372036854775807;
  Outcome o = tests::RunCli({"recompute", "--now", "2026-01-01T00:00:00Z"}, json::Write(*a).value());
  ExpectJSONLine(o);
  EXPECT_NE(o.out.find("\"result_error\":\"rahvastikuandmete aasta 9223372036854775807 on väljaspool vahemikku "
                       "1\u20139999\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("\"result\":"), std::string::npos);
}

TEST(CliRecompute, Failures) {
  // Truncated JSON is a data error (exit 1); month 13 in --now is a usage error (exit 2) whose
  // message quotes the rejected text.
  Outcome o = tests::RunCli({"recompute", "--now", "2026-01-01T00:00:00Z"}, "{\"id\":");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(o.err.empty());

  o = tests::RunCli({"recompute", "--now", "2026-13-01T00:00:00Z"}, "{}");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("2026-13-01T00:00:00Z"), std::string::npos) << o.err;
}

// ---------------------------------------------------------------------------
// answer

TEST(CliAnswer, AnswersAndRecomputes) {
  // Question q3 is the third entry of the fixture's Questions; its answer is also copied into the
  // hypothesis field ajaperiood, labelled KASUTAJA.
  Outcome o = tests::RunCli({"answer", "--id", "q3", "--text", "Keeld jõustub 2026. aastal; mõju hinnatakse 2030. aastani.",
                   "--now", "2026-02-01T08:00:00Z"},
                  Fixture());
  ExpectJSONLine(o);
  auto got = json::Read<Analysis>(o.out);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->Questions[2].Answer, "Keeld jõustub 2026. aastal; mõju hinnatakse 2030. aastani.");
  // The fixture's "Täpsustamata…" placeholder is replaced by the answer.
  EXPECT_EQ(core::hypothesis::Get(got->Hypothesis, "ajaperiood"),
            "Keeld jõustub 2026. aastal; mõju hinnatakse 2030. aastani.");
  EXPECT_EQ(got->Hypothesis.Fields.at("ajaperiood").Label, "KASUTAJA");

  auto a = json::Read<Analysis>(Fixture());
  ASSERT_TRUE(a.ok());
  // The library call must succeed and give the same bytes as the command.
  ASSERT_TRUE(core::analysis::AnswerQuestion(*a, "q3", "Keeld jõustub 2026. aastal; mõju hinnatakse 2030. aastani.",
                                             At("2026-02-01T08:00:00Z")));
  EXPECT_TRUE(o.out == json::Write(*a).value() + "\n");
}

TEST(CliAnswer, UnknownID) {
  // An id not in the fixture is a data error (exit 1) with the id quoted after the colon; an empty
  // id passes the usage checks and fails the same way.
  Outcome o = tests::RunCli({"answer", "--id", "q9", "--text", "vastus", "--now", "2026-01-01T00:00:00Z"}, Fixture());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Küsimust ei leitud: q9\n");

  o = tests::RunCli({"answer", "--id", "", "--text", "vastus"}, Fixture());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Küsimust ei leitud: \n");
}

TEST(CliAnswer, BadUsage) {
  // Each set lacks --id or --text, gives --now a date without a time, leaves --text without a
  // value, or names two files; all are usage errors.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"answer", "--text", "vastus"},
           {"answer", "--id", "q1"},
           {"answer"},
           {"answer", "--id", "q1", "--text", "vastus", "--now", "2026-01-01"},
           {"answer", "--id", "q1", "--text"},
           {"answer", "--id", "q1", "--text", "x", "a.json", "b.json"},
       }) {
    Outcome o = tests::RunCli(args, Fixture());
    EXPECT_EQ(o.code, 2) << args.size();
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.err.empty());
  }
}

TEST(CliAnswer, SpacesAreKeptInTheAnswer) {
  // The --key=value spellings pass the text through unchanged, leading and trailing spaces
  // included.
  Outcome o = tests::RunCli({"answer", "--id=q2", "--text=  ka e-poed  ", "--now=2026-01-01T00:00:00Z"}, Fixture());
  ExpectJSONLine(o);
  auto got = json::Read<Analysis>(o.out);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Questions[1].Answer, "  ka e-poed  ");
  EXPECT_EQ(core::analysis::Answered(*got), 2);
}

}  // namespace
