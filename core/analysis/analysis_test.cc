// Tests of recomputation and answers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "core/analysis/analysis.h"
#include "core/analysis/recompute_internal.h"
#include "core/base/json.h"

namespace core::analysis {
namespace {

// The exact text Recompute stores in ResultErr when the population has no points; the
// EmptyPopulation tests compare the whole string, so any change to the message must be made here
// too.
const char* kNoPopulation = "Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.";
// The basis expected when the population Meta is the statistics office table RV0212 owned by
// Statistikaamet; it equals BasisFor("Statistikaamet RV0212 (FAKT)"), and ExpectQuantImpact
// assumes this source.
const char* kBasis =
    "Mudel zq-cohort-v1: A(t) = P(t) \u00b7 p \u00b7 (1+d)^t \u00b7 (1 \u2212 e \u00b7 k \u00b7 c). Sihtrühma suurus: "
    "Statistikaamet RV0212 (FAKT); osakaal, trend, mõju ja järgimine on eeldused (EELDUS).";

// Builds an assumption with range 0 to 1 and label EELDUS; the title is derived from the key, so
// assumptions with different keys never compare equal.
scenario::Assumption A(std::string key, double value, double half) {
  scenario::Assumption a;
  a.Key = key;
  a.Title = "Pealkiri " + key;
  a.Value = value;
  a.Half = half;
  a.Min = 0;
  a.Max = 1;
  a.Label = "EELDUS";
  return a;
}

// Effect and compliance default to 0, so a scenario built with defaults, such as the baseline,
// carries no effect term in the model.
scenario::Scenario S(std::string id, std::string kind, double e = 0, double k = 0) {
  scenario::Scenario s;
  s.ID = id;
  s.Name = "Stsenaarium " + id;
  s.Kind = kind;
  s.Effect = A("effect", e, 0);
  s.Compliance = A("compliance", k, 0);
  return s;
}

// The answer starts empty, so Answered counts nothing until a test fills it; Field names the
// hypothesis field that AnswerQuestion writes into.
hypothesis::Question Q(std::string id, std::string field) {
  hypothesis::Question q;
  q.ID = id;
  q.Text = "Küsimus " + id + "?";
  q.Why = "Sest on vaja teada.";
  q.Field = field;
  q.Label = "AI-SÜNTEES";
  return q;
}

// A plain, unquantified impact; tests tell impacts apart by ID and title to check their order
// after the quantified one is added or replaced.
impact::Impact Imp(std::string id, std::string title) {
  impact::Impact i;
  i.ID = id;
  i.Category = "majandus";
  i.Title = title;
  i.Direction = "-";
  i.Basis = "eeldus";
  i.Uncertainty = "keskmine";
  i.Label = "AI-SÜNTEES";
  return i;
}

// The worked projection example (400/440/480, horizon 2) inside an analysis.
Analysis Worked() {
  Analysis a;
  a.ID = "a1";
  a.Title = "Energiajookide müügikeeld";
  a.Idea = "Keelame energiajookide müügi alaealistele.";
  a.Hypothesis.Idea = a.Idea;
  // "sihtruhm" holds real text so that answers are appended to it, while "probleem" holds a
  // placeholder so that answers replace it.
  hypothesis::Set(a.Hypothesis, "sihtruhm", "Noored 13–17", "AI-SÜNTEES");
  hypothesis::Set(a.Hypothesis, "probleem", "Täpsustamata", "POLE ANDMEID");
  // No field "ajaperiood" is set above, so q3 exercises answering into an absent field.
  a.Questions = {Q("q1", "probleem"), Q("q2", "sihtruhm"), Q("q3", "ajaperiood")};
  a.Impacts = {Imp("m1", "Müügitulu väheneb"), Imp("m2", "Kontrollikoormus kasvab")};
  a.Target = {13, 17};
  a.TargetText = "13–17-aastased";
  a.AgeBased = true;
  a.Indicator = "regulaarselt energiajooke tarbivad noored";
  a.Prevalence = A("prevalence", 0.25, 0.05);
  a.Trend = A("trend", 0, 0);
  a.Horizon = 2;
  // The baseline has no effect; the intervention uses e = 0.5 and k = 0.5, the alternative e = 0.2
  // and k = 0.5.
  a.Scenarios = {S("baas", "baas"), S("keeld", "sekkumine", 0.5, 0.5), S("alt", "alternatiiv", 0.2, 0.5)};
  a.Population.Meta.ID = "RV0212";
  a.Population.Meta.Owner = "Statistikaamet";
  a.Population.Meta.Kind = "statistika";
  a.Population.Indicator = "rahvastik";
  // The expected worked figures match P(2026) = 560, a straight continuation of 400/440/480: 560 ·
  // 0.25 · 0.5 · 0.5 = 35, and p = 0.30 or 0.20 (value ± half) gives 42 and 28.
  a.Population.Points = {{2022, 400}, {2023, 440}, {2024, 480}};
  // Only the alternative has its own coverage table; the Notice cases mark this entry as sample
  // data.
  a.Coverage["alt"].Points = {{2024, 240}};
  a.CreatedAt = base::FromUnix(1700000000);
  a.UpdatedAt = a.CreatedAt;
  return a;
}

// Noon at +02:00 is 10:00 UTC; Recompute stores UpdatedAt with offset 0, which is why the
// formatted time ends in 10:00:00.123Z.
base::Time Now() { return base::ParseTime("2026-03-01T12:00:00.123+02:00").value(); }

const impact::Impact* FindImpact(const Analysis& a, std::string_view id) {
  for (const impact::Impact& i : a.Impacts) {
    if (i.ID == id) return &i;
  }
  return nullptr;
}

// Checks every fixed field of the impact syncQuantImpact produces; only the title and uncertainty
// depend on the result, and Basis is compared with kBasis, so call it only for the RV0212 source.
void ExpectQuantImpact(const impact::Impact& q, const std::string& title, const std::string& uncertainty) {
  EXPECT_EQ(q.ID, "q-indikaator");
  EXPECT_EQ(q.Category, "sotsiaalne");
  EXPECT_EQ(q.Title, title);
  EXPECT_TRUE(q.Direct);
  EXPECT_EQ(q.Direction, "+");
  EXPECT_EQ(q.Basis, kBasis);
  EXPECT_EQ(q.Uncertainty, uncertainty);
  EXPECT_EQ(q.DataNeeded, "");
  EXPECT_TRUE(q.Quantified);
  EXPECT_EQ(q.Label, "MUDELIHINNANG");
}

// An analysis whose Result holds one intervention with the given End year and Diff.
Analysis WithDiff(std::int64_t year, double low, double central, double high) {
  // Only the Diff year and values feed the title; End holds filler values, and the population meta
  // makes the basis equal kBasis.
  Analysis a;
  a.Population.Meta.ID = "RV0212";
  a.Population.Meta.Owner = "Statistikaamet";
  a.Indicator = "regulaarselt energiajooke tarbivad noored";
  scenario::Result r;
  scenario::ScenarioResult base;
  base.ID = "baas";
  base.Kind = "baas";
  scenario::ScenarioResult v;
  v.ID = "v";
  v.Kind = "sekkumine";
  v.End = {year, 1, 2, 3};
  v.Diff = {year, low, central, high};
  r.Scenarios = {base, v};
  a.Result = r;
  return a;
}

// ---------------------------------------------------------------------------
// Inputs, Answered, Scenario.

TEST(Inputs, CopiesEightFields) {
  Analysis a = Worked();
  scenario::Inputs in = Inputs(a);
  EXPECT_EQ(in.Target, a.Target);
  EXPECT_EQ(in.Population, a.Population);
  EXPECT_EQ(in.Coverage, a.Coverage);
  EXPECT_EQ(in.Prevalence, a.Prevalence);
  EXPECT_EQ(in.Trend, a.Trend);
  EXPECT_EQ(in.Horizon, a.Horizon);
  EXPECT_EQ(in.Scenarios, a.Scenarios);
  EXPECT_EQ(in.Indicator, a.Indicator);
  // A default analysis maps to default inputs, with no field filled in.
  EXPECT_EQ(Inputs(Analysis{}), scenario::Inputs{});
}

TEST(Answered, CountsNonEmptyAnswers) {
  Analysis a = Worked();
  EXPECT_EQ(Answered(a), 0);
  a.Questions[0].Answer = "jah";
  // An answer of spaces only is not empty, so Answered counts it.
  a.Questions[2].Answer = "   ";  // white space counts
  EXPECT_EQ(Answered(a), 2);
  EXPECT_EQ(Answered(Analysis{}), 0);
}

TEST(Scenario, FindsFirstByExactID) {
  Analysis a = Worked();
  // A second "keeld" is appended last; lookup must still return the earlier intervention.
  a.Scenarios.push_back(S("keeld", "alternatiiv"));
  scenario::Scenario* s = Scenario(a, "keeld");
  ASSERT_NE(s, nullptr);
  // The mutable overload returns a pointer into the list, so writes through it change the
  // analysis.
  EXPECT_EQ(s, &a.Scenarios[1]);  // a reference into the list
  EXPECT_EQ(s->Kind, "sekkumine");
  s->Name = "muudetud";
  EXPECT_EQ(a.Scenarios[1].Name, "muudetud");
  // Matching is exact: case and trailing spaces matter, and an empty ID finds nothing.
  EXPECT_EQ(Scenario(a, "Keeld"), nullptr);
  EXPECT_EQ(Scenario(a, "keeld "), nullptr);
  EXPECT_EQ(Scenario(a, ""), nullptr);
  const Analysis& c = a;
  EXPECT_EQ(Scenario(c, "alt"), &a.Scenarios[2]);
  EXPECT_EQ(Scenario(Analysis{}, "baas"), nullptr);
}

// ---------------------------------------------------------------------------
// syncQuantImpact.

TEST(SyncQuantImpact, TitleExample) {
  // Values are rounded to whole numbers (−12345.4 to −12 345, −20000.6 to −20 001), grouped by
  // spaces, signed with U+2212 and joined by an ellipsis; the spread (−5000 + 20000.6) / 12345.4 ≈
  // 1.22 gives "kõrge".
  Analysis a = WithDiff(2030, -20000.6, -12345.4, -5000);
  syncQuantImpact(a);
  ASSERT_EQ(a.Impacts.size(), 1u);
  ExpectQuantImpact(a.Impacts[0],
                    "Muutus näitajas \u201eregulaarselt energiajooke tarbivad noored\u201c aastaks 2030: "
                    "\u221212 345 (vahemik \u221220 001 \u2026 \u22125 000)",
                    "kõrge");
  EXPECT_EQ(a.Impacts[0].Title,
            "Muutus näitajas „regulaarselt energiajooke tarbivad noored“ aastaks 2030: −12 345 (vahemik −20 001 … "
            "−5 000)");
}

TEST(SyncQuantImpact, UncertaintyOfDiff) {
  Analysis a = WithDiff(2030, -5, 0, 5);
  syncQuantImpact(a);
  // A central value of 0 gives "kõrge" whatever the range, since no ratio to it can be formed.
  EXPECT_EQ(a.Impacts[0].Uncertainty, "kõrge");  // central exactly 0
  a = WithDiff(2030, 90, 100, 110);
  syncQuantImpact(a);
  // The ratio here is (110 − 90) / 100 = 0.2, and only a ratio strictly above 0.2 leaves "madal";
  // 80..120 gives 0.4 and "keskmine".
  EXPECT_EQ(a.Impacts[0].Uncertainty, "madal");  // r = 0.2 is not above 0.2
  a = WithDiff(2030, 80, 100, 120);
  syncQuantImpact(a);
  EXPECT_EQ(a.Impacts[0].Uncertainty, "keskmine");
  a = WithDiff(0, 90, 100, 110);
  syncQuantImpact(a);
  // Year 0 is still printed; nothing treats it as missing.
  EXPECT_NE(a.Impacts[0].Title.find(" aastaks 0: 100 (vahemik 90 … 110)"), std::string::npos) << a.Impacts[0].Title;
}

TEST(SyncQuantImpact, YearWithoutGrouping) {
  // The year 12345 is printed without grouping while the values are grouped; 0.4 rounds to 0.
  Analysis a = WithDiff(12345, 0.4, 1000, 1234567);
  // An empty indicator leaves the quotation marks empty rather than dropping them.
  a.Indicator = "";
  syncQuantImpact(a);
  EXPECT_EQ(a.Impacts[0].Title, "Muutus näitajas „“ aastaks 12345: 1 000 (vahemik 0 … 1 234 567)");
}

TEST(SyncQuantImpact, ReplacesFirstInPlace) {
  Analysis a = WithDiff(2030, -3, -2, -1);
  impact::Impact old1 = Imp("q-indikaator", "vana 1");
  impact::Impact old2 = Imp("q-indikaator", "vana 2");
  // Two stale quantified impacts at positions 1 and 3 test which one is replaced.
  a.Impacts = {Imp("m1", "üks"), old1, Imp("m2", "kaks"), old2};
  syncQuantImpact(a);
  ASSERT_EQ(a.Impacts.size(), 4u);
  EXPECT_EQ(a.Impacts[0].Title, "üks");
  EXPECT_EQ(a.Impacts[1].ID, "q-indikaator");
  EXPECT_TRUE(a.Impacts[1].Quantified);
  EXPECT_EQ(a.Impacts[1].Category, "sotsiaalne");
  EXPECT_EQ(a.Impacts[2].Title, "kaks");
  // The list keeps its size: only the first "q-indikaator" is overwritten where it stands, and
  // later duplicates are left alone.
  EXPECT_EQ(a.Impacts[3], old2);  // only the first is replaced
}

TEST(SyncQuantImpact, InsertsAtFront) {
  Analysis a = WithDiff(2030, -3, -2, -1);
  // The ID match is case-sensitive, so "Q-indikaator" does not count, and the new impact is
  // inserted at position 0.
  a.Impacts = {Imp("m1", "üks"), Imp("Q-indikaator", "suurtäht"), Imp("m2", "kaks")};
  syncQuantImpact(a);
  ASSERT_EQ(a.Impacts.size(), 4u);
  EXPECT_EQ(a.Impacts[0].ID, "q-indikaator");
  EXPECT_EQ(a.Impacts[1].Title, "üks");
  EXPECT_EQ(a.Impacts[2].Title, "suurtäht");
  EXPECT_EQ(a.Impacts[3].Title, "kaks");
}

TEST(SyncQuantImpact, NothingWithoutResultOrIntervention) {
  Analysis a;
  // With no Result there is nothing to quantify, and the stale impact is kept rather than removed.
  a.Impacts = {Imp("q-indikaator", "vana")};
  Analysis before = a;
  syncQuantImpact(a);
  EXPECT_EQ(a, before);

  a = WithDiff(2030, -3, -2, -1);
  // Kind is compared exactly, so "Sekkumine" is not taken as an intervention and the analysis
  // stays unchanged.
  a.Result->Scenarios[1].Kind = "Sekkumine";
  a.Impacts = {Imp("q-indikaator", "vana")};
  before = a;
  syncQuantImpact(a);
  EXPECT_EQ(a, before);
}

TEST(SyncQuantImpact, FirstInterventionCounts) {
  Analysis a = WithDiff(2030, -3, -2, -1);
  scenario::ScenarioResult second = a.Result->Scenarios[1];
  second.Diff = {2031, -300, -200, -100};
  // A second intervention with larger figures is appended; the title must come from the first one,
  // 2030 and −2.
  a.Result->Scenarios.push_back(second);
  syncQuantImpact(a);
  EXPECT_NE(a.Impacts[0].Title.find("aastaks 2030: −2 (vahemik −3 … −1)"), std::string::npos) << a.Impacts[0].Title;
}

// ---------------------------------------------------------------------------
// Recompute.

TEST(Recompute, WorkedExample) {
  Analysis a = Worked();
  const Analysis before = a;
  Recompute(a, Now());

  // Flaws are recomputed from the hypothesis on every Recompute.
  EXPECT_EQ(a.Flaws, hypothesis::DetectFlaws(&a.Hypothesis));
  EXPECT_EQ(a.UpdatedAt.offset_seconds, 0);
  EXPECT_TRUE(a.UpdatedAt.SameInstant(Now()));
  EXPECT_EQ(base::FormatTime(a.UpdatedAt).value(), "2026-03-01T10:00:00.123Z");
  ASSERT_TRUE(a.Result.has_value());
  EXPECT_EQ(a.ResultErr, "");
  EXPECT_EQ(a.Result->ComputedAt, a.UpdatedAt);
  // The result records the inputs as they were before recomputation.
  EXPECT_EQ(a.Result->Inputs, Inputs(before));
  auto direct = scenario::Run(Inputs(before), Now());
  ASSERT_TRUE(direct.ok());
  // Recompute gives the same result as running the model directly with the same inputs and time.
  EXPECT_EQ(*a.Result, *direct);

  // The quantified impact is inserted first, so the two original impacts move to positions 1 and
  // 2.
  ASSERT_EQ(a.Impacts.size(), 3u);
  ExpectQuantImpact(a.Impacts[0],
                    "Muutus näitajas „regulaarselt energiajooke tarbivad noored“ aastaks 2026: −35 (vahemik −42 … −28)",
                    "keskmine");
  EXPECT_EQ(a.Impacts[1], before.Impacts[0]);
  EXPECT_EQ(a.Impacts[2], before.Impacts[1]);

  // Everything that is not derived stays as it was.
  Analysis rest = a;
  // Resetting every derived field to its old value must give back the original analysis, proving
  // nothing else was touched.
  rest.Flaws = before.Flaws;
  rest.UpdatedAt = before.UpdatedAt;
  rest.Result = before.Result;
  rest.ResultErr = before.ResultErr;
  rest.Impacts = before.Impacts;
  EXPECT_EQ(rest, before);

  // Recomputing again at the same time gives the same analysis.
  Analysis again = a;
  // With the same time, a second Recompute reproduces the analysis exactly.
  Recompute(again, Now());
  EXPECT_EQ(again, a);
}

TEST(Recompute, JSONFormAfterSuccess) {
  Analysis a = Worked();
  // A stale error must be cleared by a successful recompute.
  a.ResultErr = "vana viga";
  Recompute(a, Now());
  auto doc = base::json::Write(a);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // An empty ResultErr is left out of the JSON entirely.
  EXPECT_EQ(doc->find("\"result_error\""), std::string::npos);
  EXPECT_NE(doc->find("\"result\":{\"model_id\":\"zq-cohort-v1\""), std::string::npos);
  EXPECT_NE(doc->find("\"updated_at\":\"2026-03-01T10:00:00.123Z\""), std::string::npos);
  auto back = base::json::Read<Analysis>(*doc);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The written JSON reads back into an equal analysis.
  EXPECT_EQ(*back, a);
}

TEST(Recompute, HorizonIsReplacedOnlyInTheResult) {
  Analysis a = Worked();
  a.Horizon = 0;
  Recompute(a, Now());
  // The stored horizon 0 stays as it is; only the result's inputs use 5, so the title year is 2024
  // + 5 = 2029.
  EXPECT_EQ(a.Horizon, 0);
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.Result->Inputs.Horizon, 5);
  EXPECT_NE(a.Impacts[0].Title.find("aastaks 2029"), std::string::npos) << a.Impacts[0].Title;
}

TEST(Recompute, EmptyPopulation) {
  Analysis a = Worked();
  Recompute(a, Now());  // an earlier success with its quantified impact
  ASSERT_TRUE(a.Result);
  const impact::Impact quant = a.Impacts[0];
  a.Population.Points.clear();
  hypothesis::Set(a.Hypothesis, "tulemus", "Tarbimine väheneb 2030. aastaks", "KASUTAJA");
  // A later time proves that UpdatedAt advances even when the projection fails.
  base::Time later = base::FromUnix(1800000000, 5);
  Recompute(a, later);
  // Failure clears Result and sets the error, yet the previous quantified impact stays at the
  // front unchanged.
  EXPECT_FALSE(a.Result.has_value());
  EXPECT_EQ(a.ResultErr, kNoPopulation);
  EXPECT_EQ(a.UpdatedAt, later);
  // Flaws are still recomputed after a failed projection.
  EXPECT_EQ(a.Flaws, hypothesis::DetectFlaws(&a.Hypothesis));
  ASSERT_EQ(a.Impacts.size(), 3u);
  EXPECT_EQ(a.Impacts[0], quant);
  auto doc = base::json::Write(a);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("\"result\":"), std::string::npos);
  EXPECT_NE(doc->find("\"result_error\":\"Sihtrühma andmed puuduvad"), std::string::npos);
}

TEST(Recompute, EmptyPopulationWithoutScenarios) {
  // An empty analysis has neither population nor baseline, and the population check decides the
  // message.
  Analysis a;  // the population text wins over the missing baseline
  Recompute(a, Now());
  EXPECT_EQ(a.ResultErr, kNoPopulation);
  EXPECT_FALSE(a.Result);
  EXPECT_TRUE(a.Impacts.empty());
}

TEST(Recompute, ProjectionErrorAfterSuccess) {
  Analysis a = Worked();
  Recompute(a, Now());
  ASSERT_TRUE(a.Result);
  const impact::Impact quant = a.Impacts[0];
  // Removing the baseline scenario makes the model fail with its own error text, which Recompute
  // stores as it is.
  a.Scenarios.erase(a.Scenarios.begin());  // no baseline any more
  Recompute(a, Now());
  EXPECT_FALSE(a.Result);
  EXPECT_EQ(a.ResultErr, "baasstsenaarium puudub");
  ASSERT_EQ(a.Impacts.size(), 3u);
  EXPECT_EQ(a.Impacts[0], quant);
}

TEST(Recompute, SuccessWithoutIntervention) {
  Analysis a = Worked();
  // Without an intervention the run succeeds, but there is no sensitivity and no quantified impact
  // is written.
  a.Scenarios = {S("baas", "baas"), S("alt", "alternatiiv", 0.2, 0.5)};
  a.ResultErr = "baasstsenaarium puudub";
  a.Impacts.push_back(Imp("q-indikaator", "vana"));
  const auto impacts = a.Impacts;
  Recompute(a, Now());
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.ResultErr, "");
  EXPECT_TRUE(a.Result->Sensitivity.empty());
  // An old "q-indikaator" stays untouched when there is no intervention to replace it.
  EXPECT_EQ(a.Impacts, impacts);
}

TEST(Recompute, ReplacesExistingQuantImpactInPlace) {
  Analysis a = Worked();
  a.Impacts.push_back(Imp("q-indikaator", "vana"));
  a.Impacts.push_back(Imp("q-indikaator", "vana teine"));
  Recompute(a, Now());
  // The first stale "q-indikaator" at position 2 is replaced in place; the second at position 3
  // survives.
  ASSERT_EQ(a.Impacts.size(), 4u);
  EXPECT_EQ(a.Impacts[0].ID, "m1");
  EXPECT_EQ(a.Impacts[1].ID, "m2");
  EXPECT_EQ(a.Impacts[2].Label, "MUDELIHINNANG");
  EXPECT_EQ(a.Impacts[3].Title, "vana teine");
}

TEST(Recompute, FlawsAreReplacedNotMerged) {
  Analysis a = Worked();
  // Duplicate stale flaws must disappear, showing the list is overwritten and not merged.
  a.Flaws = {hypothesis::Flaw{"vana-viga", "Vana", "vana", "probleem", "madal"},
             hypothesis::Flaw{"vana-viga", "Vana", "vana", "probleem", "madal"}};
  Recompute(a, Now());
  EXPECT_EQ(a.Flaws, hypothesis::DetectFlaws(&a.Hypothesis));
  for (const hypothesis::Flaw& f : a.Flaws) EXPECT_NE(f.Code, "vana-viga");
}

// ---------------------------------------------------------------------------
// AnswerQuestion.

TEST(AnswerQuestion, UnknownIDChangesNothing) {
  Analysis a = Worked();
  const Analysis before = a;
  // An unknown ID returns false and changes nothing, not even UpdatedAt, because no recompute
  // happens.
  EXPECT_FALSE(AnswerQuestion(a, "q9", "vastus", Now()));
  EXPECT_FALSE(AnswerQuestion(a, "Q1", "vastus", Now()));   // case-sensitive
  EXPECT_FALSE(AnswerQuestion(a, " q1", "vastus", Now()));  // not trimmed
  EXPECT_FALSE(AnswerQuestion(a, "", "vastus", Now()));
  EXPECT_EQ(a, before);
  EXPECT_EQ(a.UpdatedAt, before.UpdatedAt);
}

TEST(AnswerQuestion, ReplacesPlaceholder) {
  Analysis a = Worked();
  ASSERT_EQ(hypothesis::Get(a.Hypothesis, "probleem"), "Täpsustamata");
  ASSERT_TRUE(AnswerQuestion(a, "q1", "Noored tarbivad liiga palju energiajooke.", Now()));
  EXPECT_EQ(a.Questions[0].Answer, "Noored tarbivad liiga palju energiajooke.");
  // The question keeps its own label; only the hypothesis field becomes "KASUTAJA".
  EXPECT_EQ(a.Questions[0].Label, "AI-SÜNTEES");  // the question's label is kept
  const hypothesis::Field& f = a.Hypothesis.Fields.at("probleem");
  EXPECT_EQ(f.Key, "probleem");
  EXPECT_EQ(f.Text, "Noored tarbivad liiga palju energiajooke.");
  EXPECT_EQ(f.Label, "KASUTAJA");
}

TEST(AnswerQuestion, OtherPlaceholdersAreDropped) {
  // Each of these counts as a placeholder and is dropped: case and a trailing dot do not matter, a
  // lone dash with spaces counts, text starting with the placeholder word counts, and so does
  // empty text.
  for (const char* placeholder : {"pole teada", "Pole teada.", " - ", "TÄPSUSTAMATA, vajab andmeid", ""}) {
    Analysis a = Worked();
    hypothesis::Set(a.Hypothesis, "probleem", placeholder, "POLE ANDMEID");
    ASSERT_TRUE(AnswerQuestion(a, "q1", "vastus", Now()));
    EXPECT_EQ(hypothesis::Get(a.Hypothesis, "probleem"), "vastus") << placeholder;
  }
}

TEST(AnswerQuestion, AppendsToExistingText) {
  Analysis a = Worked();
  ASSERT_TRUE(AnswerQuestion(a, "q2", "ja nende vanemad", Now()));
  // Real text is kept and the answer is appended after one space.
  EXPECT_EQ(hypothesis::Get(a.Hypothesis, "sihtruhm"), "Noored 13–17 ja nende vanemad");
  EXPECT_EQ(a.Hypothesis.Fields.at("sihtruhm").Label, "KASUTAJA");
}

TEST(AnswerQuestion, NotAPlaceholderIsKept) {
  // A double hyphen, an en dash and "Teadmata" are not placeholders, so the answer is appended to
  // them.
  for (const char* kept : {"--", "–", "Teadmata"}) {
    Analysis a = Worked();
    hypothesis::Set(a.Hypothesis, "probleem", kept, "POLE ANDMEID");
    ASSERT_TRUE(AnswerQuestion(a, "q1", "vastus", Now()));
    EXPECT_EQ(hypothesis::Get(a.Hypothesis, "probleem"), std::string(kept) + " vastus") << kept;
  }
}

TEST(AnswerQuestion, TwiceKeepsBothInTheField) {
  Analysis a = Worked();
  ASSERT_TRUE(AnswerQuestion(a, "q3", "2026–2030", Now()));
  ASSERT_TRUE(AnswerQuestion(a, "q3", "viie aasta jooksul", Now()));
  // The question keeps only the latest answer, but the field keeps both, and Answered still counts
  // one question.
  EXPECT_EQ(a.Questions[2].Answer, "viie aasta jooksul");
  EXPECT_EQ(hypothesis::Get(a.Hypothesis, "ajaperiood"), "2026–2030 viie aasta jooksul");
  EXPECT_EQ(Answered(a), 1);
}

TEST(AnswerQuestion, SpacesOnly) {
  Analysis a = Worked();
  ASSERT_TRUE(AnswerQuestion(a, "q2", "   ", Now()));
  EXPECT_EQ(a.Questions[1].Answer, "   ");
  EXPECT_EQ(Answered(a), 1);
  // An answer of spaces only counts as answered but adds nothing, since the field text is stored
  // trimmed.
  EXPECT_EQ(a.Hypothesis.Fields.at("sihtruhm").Text, "Noored 13–17");  // stored trimmed

  ASSERT_TRUE(AnswerQuestion(a, "q3", "  \t ", Now()));  // the field was absent
  // An absent field is created even from a blank answer, with empty text and the user label.
  EXPECT_EQ(a.Hypothesis.Fields.at("ajaperiood").Text, "");
  EXPECT_EQ(a.Hypothesis.Fields.at("ajaperiood").Label, "KASUTAJA");
}

TEST(AnswerQuestion, AnswerIsStoredUntrimmedFieldTrimmed) {
  Analysis a = Worked();
  ASSERT_TRUE(AnswerQuestion(a, "q3", "  aastaks 2030 \n", Now()));
  // The question stores the answer verbatim; only the field copy is trimmed.
  EXPECT_EQ(a.Questions[2].Answer, "  aastaks 2030 \n");
  EXPECT_EQ(a.Hypothesis.Fields.at("ajaperiood").Text, "aastaks 2030");
}

TEST(AnswerQuestion, CreatesFieldMapAndRecomputes) {
  Analysis a = Worked();
  // With the field map empty, answering must create the single entry and still run a full
  // recompute.
  a.Hypothesis.Fields.clear();
  ASSERT_TRUE(AnswerQuestion(a, "q3", "2030", Now()));
  ASSERT_EQ(a.Hypothesis.Fields.size(), 1u);
  EXPECT_EQ(a.Hypothesis.Fields.at("ajaperiood").Text, "2030");
  EXPECT_TRUE(a.UpdatedAt.SameInstant(Now()));
  EXPECT_EQ(a.UpdatedAt.offset_seconds, 0);
  EXPECT_EQ(a.Flaws, hypothesis::DetectFlaws(&a.Hypothesis));
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.Impacts[0].ID, "q-indikaator");
}

TEST(AnswerQuestion, FirstOfDuplicateIDs) {
  Analysis a = Worked();
  a.Questions.push_back(Q("q1", "sihtruhm"));
  ASSERT_TRUE(AnswerQuestion(a, "q1", "vastus", Now()));
  EXPECT_EQ(a.Questions[0].Answer, "vastus");
  EXPECT_EQ(a.Questions[3].Answer, "");
  // Only the first q1 is answered; the duplicate's field "sihtruhm" stays unchanged.
  EXPECT_EQ(hypothesis::Get(a.Hypothesis, "sihtruhm"), "Noored 13–17");
}

// ---------------------------------------------------------------------------
// Where the figures come from.

std::string BasisFor(std::string_view source) {
  // Puts the source description between the fixed model text and the fixed list of assumptions.
  return std::string("Mudel zq-cohort-v1: A(t) = P(t) \u00b7 p \u00b7 (1+d)^t \u00b7 (1 \u2212 e \u00b7 k \u00b7 c). "
                     "Sihtrühma suurus: ") +
         std::string(source) + "; osakaal, trend, mõju ja järgimine on eeldused (EELDUS).";
}

source::Meta Source(std::string id, std::string name, std::string owner, std::string kind) {
  source::Meta m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Owner = std::move(owner);
  m.Kind = std::move(kind);
  return m;
}

TEST(Recompute, BasisNamesThePopulationUsed) {
  struct Case {
    const char* name;
    source::Meta meta;
    std::string basis;
    bool sample;
  } cases[] = {
      {"the statistics office's table", Source("RV0212", "", "Statistikaamet", "statistika"), kBasis, false},
      {"the built-in sample table",
       Source("naidis-rahvastik", "Näidisrahvastik vanuse ja aasta järgi", "Kaalukoda (näidisandmed)", "näidisandmed"),
       BasisFor("Näidisrahvastik (NÄIDISANDMED, mitte ametlik statistika)"), true},
      {"a file nobody vouched for", Source("rahvastik-csv", "rahvastik.csv", "", "CSV-fail"),
       BasisFor("rahvastik.csv (KASUTAJA, ametlikkus kinnitamata)"), false},
      {"a file declared official", Source("rahvastik-csv", "rahvastik.csv", "", "ametlik statistika"),
       BasisFor("rahvastik.csv (FAKT)"), false},
      {"an undescribed source", {}, BasisFor("allikas teadmata (KASUTAJA, ametlikkus kinnitamata)"), false},
  };
  // The source text follows the population Meta: the statistics office gives "FAKT", the sample
  // kind gives a fixed sample text and turns on OnSampleData and the notice, a file of kind
  // "ametlik statistika" gives "FAKT", a file of another kind is marked unverified, and an empty
  // Meta reads "allikas teadmata".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = Worked();
    a.Population.Meta = c.meta;
    Recompute(a, Now());
    const impact::Impact* q = FindImpact(a, "q-indikaator");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Basis, c.basis);
    EXPECT_EQ(OnSampleData(a), c.sample);
    EXPECT_EQ(Notice(a), c.sample ? std::string(kSampleDataNotice) : std::string());
  }
}

TEST(Notice, SampleDataNoticeLeadsOnceAndOnlyOnSampleFigures) {
  struct Case {
    const char* name;
    bool sample_population, sample_coverage;
    std::string notice, shown;
  } cases[] = {
      {"official figures keep their notice", false, false, "Teade.", "Teade."},
      {"sample population without a notice", true, false, "", std::string(kSampleDataNotice)},
      {"sample coverage leads another notice", false, true, "Teade.", std::string(kSampleDataNotice) + " Teade."},
      {"a notice that already speaks of sample data",
       true, false, "Näidisanalüüs: rahvastikuarvud on näidisandmed, mitte ametlik statistika.",
       "Näidisanalüüs: rahvastikuarvud on näidisandmed, mitte ametlik statistika."},
  };
  // The sample notice is put in front of any other notice, joined by one space; sample coverage
  // counts as well as a sample population, and a notice that already speaks of sample data is left
  // as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = Worked();
    if (c.sample_population) a.Population.Meta.Kind = "näidisandmed";
    if (c.sample_coverage) a.Coverage["alt"].Meta.Kind = "näidisandmed";
    a.Notice = c.notice;
    EXPECT_EQ(Notice(a), c.shown);
    a.Notice = Notice(a);
    // Feeding the marked notice back in must not add the sample text a second time.
    EXPECT_EQ(Notice(a), c.shown);  // marking twice adds nothing
  }
}

// An analysis stored on the sample table whose basis names the statistics
// office: recomputing it corrects the basis and changes nothing else it stores.
TEST(Recompute, StoredAnalysisGetsTheCorrectedBasis) {
  // KAALUKODA_SOURCE_DIR is prefixed to find the stored sample; binary mode keeps its bytes
  // exactly as written.
  std::ifstream f(std::string(KAALUKODA_SOURCE_DIR) + "/server/samples/02-ujumisope.json", std::ios::binary);
  ASSERT_TRUE(f) << "server/samples/02-ujumisope.json";
  std::stringstream ss;
  ss << f.rdbuf();
  auto read = base::json::Read<Analysis>(ss.str());
  ASSERT_TRUE(read.ok()) << read.error().message;
  Analysis before = *read;
  ASSERT_EQ(before.Impacts[0].ID, "q-indikaator");
  // The stale basis naming the statistics office is forced in, so recomputation has something to
  // correct.
  before.Impacts[0].Basis = kBasis;  // as analyses on the sample table were stored before

  Analysis a = before;
  // Recomputing at the analysis's own UpdatedAt keeps the time fields equal to the stored ones.
  Recompute(a, before.UpdatedAt);
  EXPECT_EQ(a.Impacts[0].Basis, BasisFor("Näidisrahvastik (NÄIDISANDMED, mitte ametlik statistika)"));
  Analysis same = a;
  same.Impacts[0].Basis = before.Impacts[0].Basis;
  same.Flaws = before.Flaws;  // the detector's own business, not stored by the sample
  // After the basis and flaws are restored, the recomputed analysis equals the stored one.
  EXPECT_EQ(same, before);
}

// ---------------------------------------------------------------------------
// The typical analysis fixture.

TEST(Fixture, TypicalAnalysisRecomputes) {
  std::ifstream f(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/typical_analysis.json", std::ios::binary);
  ASSERT_TRUE(f) << "tests/data/typical_analysis.json";
  std::stringstream ss;
  ss << f.rdbuf();
  auto read = base::json::Read<Analysis>(ss.str());
  ASSERT_TRUE(read.ok()) << read.error().message;
  Analysis a = *read;
  // These counts pin the fixture's shape, so a changed fixture fails here before the recompute
  // checks.
  EXPECT_EQ(a.Questions.size(), 4u);
  EXPECT_EQ(a.Parties.size(), 8u);
  EXPECT_EQ(a.Risks.size(), 8u);
  EXPECT_EQ(a.Scenarios.size(), 4u);
  EXPECT_EQ(a.Hypothesis.Fields.size(), 9u);
  EXPECT_EQ(a.Impacts.size(), 5u);
  ASSERT_TRUE(a.Result);  // the fixture carries a result

  const Analysis before = a;
  Recompute(a, Now());
  ASSERT_TRUE(a.Result) << a.ResultErr;
  EXPECT_EQ(a.Result->Scenarios.size(), 4u);
  EXPECT_EQ(a.Result->Sensitivity.size(), 4u);
  // The fixture already holds a "q-indikaator", so the count stays at 5 instead of growing.
  EXPECT_EQ(a.Impacts.size(), 5u);  // the fixture's q-indikaator is replaced in place
  const impact::Impact* q = FindImpact(a, "q-indikaator");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->Title.starts_with("Muutus näitajas „" + a.Indicator + "“ aastaks ")) << q->Title;
  EXPECT_EQ(a.Flaws, hypothesis::DetectFlaws(&a.Hypothesis));
  // Apart from the time and the flaws (the detector's own business), recomputation
  // reproduces the derived content that the fixture stores.
  Analysis same = a;
  same.UpdatedAt = before.UpdatedAt;
  same.Result->ComputedAt = before.Result->ComputedAt;
  same.Flaws = before.Flaws;
  // With time stamps and flaws reset, the recomputed analysis must equal the stored fixture field
  // for field.
  EXPECT_EQ(same, before);
  EXPECT_TRUE(base::json::Write(a).ok());
}

}  // namespace
}  // namespace core::analysis
