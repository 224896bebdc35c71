// Tests of the scenario package: Assumption and AgeRange operations,
// the cohort projection and FormatInt.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/scenario/internal.h"
#include "core/scenario/scenario.h"

namespace core::scenario {
namespace {

// Quiet NaN and infinity check how clamp, the Assumption bounds, Uncertainty and FormatInt handle
// undefined and unbounded figures.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Floating-point figures compare within a small relative tolerance.
void Near(double got, double want, const char* what = "") {
  // The tolerance grows with the expected value, with at least 1e-9 absolute: for want 560 it is
  // 5.6e-7, and for want 0.25 it is 1e-9.
  const double tol = 1e-9 * std::max(1.0, std::fabs(want));
  EXPECT_NEAR(got, want, tol) << what;
}

// Compares the year exactly and each of the three figures within tolerance, and labels which
// figure failed.
void NearPoint(const RangePoint& got, std::int64_t year, double low, double central, double high) {
  EXPECT_EQ(got.Year, year);
  Near(got.Low, low, "low");
  Near(got.Central, central, "central");
  Near(got.High, high, "high");
}

// Only key, value, half-width and bounds vary. The title is always "Pealkiri " plus the key, which
// is what the Sensitivity checks compare against.
Assumption A(std::string key, double value, double half, double min, double max) {
  Assumption a;
  a.Key = key;
  a.Title = "Pealkiri " + key;
  a.Unit = "osakaal";
  a.Value = value;
  a.Half = half;
  a.Min = min;
  a.Max = max;
  a.Step = 0.01;
  a.Label = "EELDUS";
  return a;
}

// Effect and compliance are assumptions bounded to 0…1 and keyed "effect-<id>" and
// "compliance-<id>". Sensitivity rows report these keys.
Scenario S(std::string id, std::string kind, double effect = 0, double compliance = 0, double effectHalf = 0,
           double complianceHalf = 0) {
  Scenario s;
  s.ID = id;
  s.Name = "Stsenaarium " + id;
  s.Kind = kind;
  s.Description = "kirjeldus";
  s.Effect = A("effect-" + id, effect, effectHalf, 0, 1);
  s.Compliance = A("compliance-" + id, compliance, complianceHalf, 0, 1);
  return s;
}

// Used both for the population series and for the per-scenario coverage series.
source::Series Pop(std::vector<source::Point> points) {
  source::Series s;
  s.Indicator = "rahvastik";
  s.Points = std::move(points);
  return s;
}

// The worked example: population 400/440/480, horizon 2.
Inputs Worked(std::int64_t Y = 2024) {
  // Prevalence is 0.25±0.05 and the trend is 0, so the baseline ends at 560 · 0.25 = 140. The
  // intervention has effect 0.5, compliance 0.5 and coverage 1, so it ends at 140 · (1 − 0.25) =
  // 105.
  Inputs in;
  in.Target = {13, 17};
  // Three points one year apart give an OLS slope of 40. The base year is Y, and the line runs
  // 480, 520, 560.
  in.Population = Pop({{Y - 2, 400}, {Y - 1, 440}, {Y, 480}});
  in.Prevalence = A("prevalence", 0.25, 0.05, 0, 1);
  in.Trend = A("trend", 0, 0, -1, 1);
  in.Horizon = 2;
  // Only the exact kind "baas" marks a baseline, and only "sekkumine" marks an intervention that
  // feeds Sensitivity.
  in.Scenarios = {S("baas", "baas"), S("keeld", "sekkumine", 0.5, 0.5)};
  in.Indicator = "energiajooke tarbivad noored";
  return in;
}

base::Time Now() { return base::FromUnix(1767225600); }  // 2026-01-01T00:00:00Z

// On error this records a failure with the message and returns an empty Result; it does not stop
// the test.
scenario::Result MustRun(Inputs in, base::Time now = Now()) {
  auto r = Run(std::move(in), now);
  EXPECT_TRUE(r.ok()) << r.error().message;
  if (!r.ok()) return {};
  return std::move(r).value();
}

// ---------------------------------------------------------------------------
// clamp, Low and High, AgeRange and Series.

TEST(Clamp, BoundsAndNaN) {
  // clamp(x, lo, hi) behaves as max(lo, min(x, hi)). For 0.3 with lo 0.5 and hi 0.2, the min gives
  // 0.2 and the max then gives 0.5.
  EXPECT_EQ(clamp(0.5, 0, 1), 0.5);
  EXPECT_EQ(clamp(-2, 0, 1), 0);
  EXPECT_EQ(clamp(7, 0, 1), 1);
  EXPECT_EQ(clamp(0.3, 0.5, 0.2), 0.5);  // lo > hi gives lo
  EXPECT_EQ(clamp(0.9, 0.5, 0.2), 0.5);
  // A NaN in x or in lo comes out as NaN, so an undefined input is not pulled into range.
  EXPECT_TRUE(std::isnan(clamp(kNaN, 0, 1)));
  EXPECT_TRUE(std::isnan(clamp(0.5, kNaN, 1)));
  EXPECT_EQ(clamp(kNaN, 0, -kInf), 0);       // min(−∞, NaN) is −∞, then max(0, −∞) is 0
  EXPECT_EQ(clamp(kNaN, kInf, 1), kInf);     // max(+∞, NaN) is +∞
  EXPECT_EQ(clamp(5, -kInf, kInf), 5);
  // For signed zeros, the minimum of 0.0 and −0.0 is −0.0, and the maximum of −0.0 and 0.0 is
  // +0.0.
  EXPECT_TRUE(std::signbit(nanMin(0.0, -0.0)));
  EXPECT_FALSE(std::signbit(nanMax(-0.0, 0.0)));
}

TEST(Assumption, LowAndHigh) {
  // Low and High are Value ∓ Half clamped into Min…Max. So 0.3 ± 0.1 gives 0.2 and 0.4, and 0.95 +
  // 0.1 is cut to 1.
  Assumption a = A("x", 0.3, 0.1, 0, 1);
  Near(a.Low(), 0.2);
  Near(a.High(), 0.4);
  a.Value = 0.95;
  EXPECT_EQ(a.High(), 1);
  EXPECT_EQ(a.Value, 0.95);  // Value itself is never bounded
}

TEST(Assumption, ZeroBoundsGiveZero) {
  // A default Assumption has Min and Max 0, so both ends clamp to 0 whatever Value and Half are.
  Assumption a;
  a.Value = 0.7;
  a.Half = 0.2;
  EXPECT_EQ(a.Low(), 0);
  EXPECT_EQ(a.High(), 0);
}

TEST(Assumption, MinAboveMaxGivesMin) {
  // Min 0.5 lies above Max 0.2, and the lo-wins rule of clamp gives 0.5 for both ends.
  Assumption a = A("x", 0.3, 0.1, 0.5, 0.2);
  EXPECT_EQ(a.Low(), 0.5);
  EXPECT_EQ(a.High(), 0.5);
}

TEST(Assumption, NaNHalfGivesNaN) {
  // A NaN Half makes Value ± Half NaN, and clamp passes the NaN through.
  Assumption a = A("x", 0.3, kNaN, 0, 1);
  EXPECT_TRUE(std::isnan(a.Low()));
  EXPECT_TRUE(std::isnan(a.High()));
}

TEST(Assumption, NegativeHalfSwapsEnds) {
  // Half −0.1 gives Low = 0.3 + 0.1 and High = 0.3 − 0.1, so Low can exceed High.
  Assumption a = A("x", 0.3, -0.1, 0, 1);
  Near(a.Low(), 0.4);
  Near(a.High(), 0.2);
}

TEST(AgeRange, ValidAndString) {
  // A single age prints as one number, and a range prints as Min–Max with an en dash. String does
  // not check Valid, so −1 still prints.
  EXPECT_EQ((source::AgeRange{16, 16}.String()), "16");
  EXPECT_EQ((source::AgeRange{13, 17}.String()), "13\u201317");
  EXPECT_EQ((source::AgeRange{-1, 5}.String()), "-1\u20135");
  // Valid requires 0 ≤ Min ≤ Max ≤ 99.
  EXPECT_TRUE((source::AgeRange{0, 99}.Valid()));
  EXPECT_FALSE((source::AgeRange{0, 100}.Valid()));
  EXPECT_FALSE((source::AgeRange{-1, 5}.Valid()));
  EXPECT_FALSE((source::AgeRange{30, 20}.Valid()));
}

TEST(Series, Last) {
  // An empty series yields a zero Point rather than failing. Last leaves Points untouched.
  source::Series s;
  EXPECT_EQ(s.Last(), (source::Point{0, 0}));
  s.Points = {{2019, 1}, {2020, 2}, {2021, 3}};
  EXPECT_EQ(s.Last(), (source::Point{2021, 3}));
  EXPECT_EQ(s.Points.size(), 3u);
}

TEST(Kind, Title) {
  // Titles match the kind byte for byte. An unknown kind, including a capitalised known one, is
  // returned unchanged.
  EXPECT_EQ(Title(Kind("baas")), "Baasstsenaarium");
  EXPECT_EQ(Title(Kind("sekkumine")), "Sekkumisstsenaarium");
  EXPECT_EQ(Title(Kind("alternatiiv")), "Alternatiivstsenaarium");
  EXPECT_EQ(Title(Kind("Sekkumine")), "Sekkumine");
}

// ---------------------------------------------------------------------------
// OLS and Uncertainty.

TEST(OLS, Cases) {
  // OLS returns (intercept, slope). With no points both are 0; with one point the intercept is its
  // value and the slope 0.
  std::vector<source::Point> none;
  EXPECT_EQ(OLS(none), (std::pair<double, double>{0, 0}));
  std::vector<source::Point> one = {{2020, 123}};
  EXPECT_EQ(OLS(one), (std::pair<double, double>{123, 0}));
  // When every x is equal the slope cannot be fitted, so OLS returns the mean, 200, with slope 0.
  std::vector<source::Point> sameYear = {{2020, 100}, {2020, 200}, {2020, 300}};
  EXPECT_EQ(OLS(sameYear), (std::pair<double, double>{200, 0}));
  std::vector<source::Point> line = {{2020, 10}, {2021, 13}, {2022, 16}};
  auto [a, b] = OLS(line);
  Near(b, 3);
  Near(a + b * 2020, 10);
  // For x 1,2,3 and y 1,3,2, both means are 2, Sxy = 1 and Sxx = 2. So the slope is 0.5 and the
  // intercept is 2 − 0.5 · 2 = 1.
  std::vector<source::Point> noisy = {{1, 1}, {2, 3}, {3, 2}};
  auto [a2, b2] = OLS(noisy);
  Near(b2, 0.5);
  Near(a2, 1);
}

TEST(Uncertainty, Words) {
  // Uncertainty rates rel = (High − Low) / |Central|. A central of 0 is "kõrge" whatever the
  // range; above 0.5 is "kõrge", above 0.2 "keskmine", otherwise "madal".
  EXPECT_EQ(Uncertainty({2030, -5, 0, 5}), "kõrge");
  EXPECT_EQ(Uncertainty({2030, 0, 0, 0}), "kõrge");
  EXPECT_EQ(Uncertainty({2030, 90, 100, 110}), "madal");     // rel 0.2 is not above 0.2
  EXPECT_EQ(Uncertainty({2030, 89, 100, 111}), "keskmine");  // 0.22
  EXPECT_EQ(Uncertainty({2030, 75, 100, 125}), "keskmine");  // 0.5 is not above 0.5
  EXPECT_EQ(Uncertainty({2030, 74, 100, 126}), "kõrge");
  EXPECT_EQ(Uncertainty({2030, -126, -100, -74}), "kõrge");  // |central|
  EXPECT_EQ(Uncertainty({2030, 112, 140, 168}), "keskmine");
  // A NaN Low makes rel NaN, and every comparison with NaN is false, so the rating falls through
  // to "madal".
  EXPECT_EQ(Uncertainty({2030, kNaN, 100, 110}), "madal");
  EXPECT_EQ(Uncertainty({2030, 110, 100, 90}), "madal");  // negative rel
}

// ---------------------------------------------------------------------------
// Run: the worked example with every figure.

TEST(Run, WorkedExample) {
  const Inputs in = Worked();
  scenario::Result r = MustRun(in);

  // The model id and formula text are fixed strings carried into every result.
  EXPECT_EQ(r.ModelID, "zq-cohort-v1");
  EXPECT_EQ(r.Formula, "A(t) = P(t) \u00b7 p \u00b7 (1+d)^t \u00b7 (1 \u2212 e \u00b7 k \u00b7 c)");
  EXPECT_EQ(r.ComputedAt, Now());
  EXPECT_EQ(r.BaseYear, 2024);
  Near(r.BasePop, 480);
  Near(r.Trend, 40);
  // History is the raw population series. Inputs echoes the inputs as Run used them, and here they
  // need no replacement.
  EXPECT_EQ(r.History, in.Population.Points);
  EXPECT_EQ(r.Inputs, in);

  // Horizon 2 gives points for t = 0…2, starting at the base year.
  ASSERT_EQ(r.Projection.size(), 3u);
  NearPoint(r.Projection[0], 2024, 480, 480, 480);
  NearPoint(r.Projection[1], 2025, 520, 520, 520);
  NearPoint(r.Projection[2], 2026, 560, 560, 560);

  ASSERT_EQ(r.Scenarios.size(), 2u);
  const ScenarioResult& base = r.Scenarios[0];
  EXPECT_EQ(base.ID, "baas");
  EXPECT_EQ(base.Name, "Stsenaarium baas");
  EXPECT_EQ(base.Kind, "baas");
  EXPECT_EQ(base.Coverage, 0);
  ASSERT_EQ(base.Series.size(), 3u);
  // Each point scales P(t) by the prevalence range: 480 · 0.2 = 96, 480 · 0.25 = 120 and 480 · 0.3
  // = 144.
  NearPoint(base.Series[0], 2024, 96, 120, 144);
  NearPoint(base.Series[1], 2025, 104, 130, 156);
  NearPoint(base.Series[2], 2026, 112, 140, 168);
  EXPECT_EQ(base.End, base.Series.back());
  EXPECT_EQ(base.Uncertainty, "keskmine");  // rel 0.4
  // The baseline differs from itself by zero in all three figures, and its DiffPct stays 0.
  NearPoint(base.Diff, 2026, 0, 0, 0);
  EXPECT_EQ(base.DiffPct, 0);

  const ScenarioResult& ban = r.Scenarios[1];
  EXPECT_EQ(ban.ID, "keeld");
  EXPECT_EQ(ban.Kind, "sekkumine");
  // With no coverage series for this ID, coverage is 1.
  EXPECT_EQ(ban.Coverage, 1);
  ASSERT_EQ(ban.Series.size(), 3u);
  // The factor is 1 − e · k · c = 1 − 0.5 · 1 · 0.5 = 0.75, so 120 becomes 90 and 130 becomes
  // 97.5.
  NearPoint(ban.Series[0], 2024, 72, 90, 108);
  NearPoint(ban.Series[1], 2025, 78, 97.5, 117);
  NearPoint(ban.Series[2], 2026, 84, 105, 126);
  NearPoint(ban.End, 2026, 84, 105, 126);
  // Central is 105 − 140 = −35. Low is the smaller end difference, 126 − 168 = −42, and High the
  // larger, 84 − 112 = −28.
  NearPoint(ban.Diff, 2026, -42, -35, -28);
  // DiffPct divides Diff.Central by the baseline's central end: −35 / 140 = −0.25.
  Near(ban.DiffPct, -0.25);
  EXPECT_EQ(ban.Uncertainty, "keskmine");

  // There is one row for prevalence, one for trend, and one each for the effect and compliance of
  // the intervention.
  ASSERT_EQ(r.Sensitivity.size(), 4u);
  EXPECT_EQ(r.Sensitivity[0].Key, "prevalence");
  EXPECT_EQ(r.Sensitivity[0].Title, "Pealkiri prevalence");
  // Each row recomputes the central difference with one assumption at its Low and then its High.
  // Prevalence 0.2 gives 560 · 0.2 · −0.25 = −28, and 0.3 gives −42, so Swing = 14.
  Near(r.Sensitivity[0].Low, -28);
  Near(r.Sensitivity[0].High, -42);
  Near(r.Sensitivity[0].Swing, 14);
  const char* rest[] = {"trend", "effect-keeld", "compliance-keeld"};
  // Trend, effect and compliance have Half 0, so both ends equal the central −35 and each Swing is
  // 0.
  for (int i = 0; i < 3; ++i) {
    const Sensitivity& s = r.Sensitivity[i + 1];
    EXPECT_EQ(s.Key, rest[i]);
    EXPECT_EQ(s.Title, "Pealkiri " + std::string(rest[i]));
    Near(s.Low, -35);
    Near(s.High, -35);
    Near(s.Swing, 0);
  }
}

TEST(Run, WorkedExampleAnyYear) {
  // Shifting every year moves only BaseYear and the final year. The slope and the differences do
  // not depend on the calendar.
  for (std::int64_t Y : {1990, 2024, 2100}) {
    scenario::Result r = MustRun(Worked(Y));
    EXPECT_EQ(r.BaseYear, Y);
    Near(r.Trend, 40);
    NearPoint(r.Scenarios[1].Diff, Y + 2, -42, -35, -28);
  }
}

TEST(Run, WorkedExampleWritesJSON) {
  scenario::Result r = MustRun(Worked());
  // The time format and the field names are checked as text. Reading the document back must then
  // give an equal Result.
  auto doc = base::json::Write(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_NE(doc->find("\"computed_at\":\"2026-01-01T00:00:00Z\""), std::string::npos) << *doc;
  EXPECT_NE(doc->find("\"trend_per_year\":40"), std::string::npos) << *doc;
  auto back = base::json::Read<scenario::Result>(*doc);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, r);
}

TEST(Run, ComputedAtIsUTC) {
  // The fractional second and the +02:00 offset check that Run stores now at offset 0, as the same
  // instant, keeping the half second.
  auto now = base::ParseTime("2026-03-01T12:00:00.5+02:00");
  ASSERT_TRUE(now.ok());
  scenario::Result r = MustRun(Worked(), *now);
  EXPECT_EQ(r.ComputedAt.offset_seconds, 0);
  EXPECT_TRUE(r.ComputedAt.SameInstant(*now));
  EXPECT_EQ(base::FormatTime(r.ComputedAt).value(), "2026-03-01T10:00:00.5Z");
}

TEST(Run, DoesNotChangeCallersInputs) {
  // Run replaces horizon 0 with 5 in its result, so a change leaking into the caller's Inputs
  // would show here.
  Inputs in = Worked();
  in.Horizon = 0;
  const Inputs copy = in;
  MustRun(in);
  EXPECT_EQ(in, copy);
}

// ---------------------------------------------------------------------------
// Coverage.

TEST(Run, Coverage240) {
  // Half 0 makes all three figures equal, which isolates the coverage effect.
  Inputs in = Worked();
  in.Prevalence.Half = 0;
  // Coverage is the last reach value over the base population: 240 / 480 = 0.5. The factor becomes
  // 1 − 0.5 · 0.5 · 0.5 = 0.875, and 140 · 0.875 = 122.5.
  in.Coverage["keeld"] = Pop({{2023, 100}, {2024, 240}});
  scenario::Result r = MustRun(in);
  const ScenarioResult& ban = r.Scenarios[1];
  EXPECT_EQ(ban.Coverage, 0.5);
  NearPoint(ban.End, 2026, 122.5, 122.5, 122.5);
  NearPoint(ban.Diff, 2026, -17.5, -17.5, -17.5);
  Near(ban.DiffPct, -0.125);
}

TEST(Run, Coverage240WithPrevalenceRange) {
  Inputs in = Worked();
  // With the prevalence range, the same factor scales each end: 112 · 0.875 = 98 and 168 · 0.875 =
  // 147.
  in.Coverage["keeld"] = Pop({{2024, 240}});
  scenario::Result r = MustRun(in);
  const ScenarioResult& ban = r.Scenarios[1];
  EXPECT_EQ(ban.Coverage, 0.5);
  NearPoint(ban.End, 2026, 98, 122.5, 147);
  NearPoint(ban.Diff, 2026, -21, -17.5, -14);
}

TEST(Run, CoverageEdges) {
  struct Case {
    const char* name;
    bool has;
    std::vector<source::Point> cov;
    double basePop;
    double want;
  } cases[] = {
      {"above the base", true, {{2024, 900}}, 480, 1},
      {"equal to the base", true, {{2024, 480}}, 480, 1},
      {"missing", false, {}, 480, 1},
      {"empty series", true, {}, 480, 1},
      {"negative", true, {{2024, -50}}, 480, 0},
      {"zero reach", true, {{2024, 0}}, 480, 0},
      {"base population 0", true, {{2024, 240}}, 0, 1},
      {"base population negative", true, {{2024, 240}}, -10, 1},
      {"last point counts", true, {{2024, 240}, {2025, 120}}, 480, 0.25},
  };
  // The reach-to-base ratio is clipped to 0…1. A missing or empty series, or a base population of
  // 0 or below, gives coverage 1.
  for (const Case& c : cases) {
    Inputs in = Worked();
    // Overwriting the last population point changes the base population that coverage divides by.
    in.Population.Points.back().Value = c.basePop;
    if (c.has) in.Coverage["keeld"] = Pop(c.cov);
    in.Coverage["baas"] = Pop({{2024, 240}});  // a baseline always has coverage 0
    in.Coverage["tundmatu"] = Pop({{2024, 1}});  // a key that names no scenario is ignored
    scenario::Result r = MustRun(in);
    EXPECT_EQ(r.Scenarios[0].Coverage, 0) << c.name;
    EXPECT_EQ(r.Scenarios[1].Coverage, c.want) << c.name;
  }
}

TEST(Run, SharedIDTakesTheLastScenariosCoverage) {
  Inputs in = Worked();
  in.Coverage["x"] = Pop({{2024, 240}});
  // An alternative and a later baseline share the ID "x": the table holds the
  // value computed for the last of them, the baseline's 0.
  in.Scenarios = {S("b", "baas"), S("x", "alternatiiv", 0.5, 0.5), S("x", "baas")};
  scenario::Result r = MustRun(in);
  EXPECT_EQ(r.Scenarios[1].Coverage, 0);
  // Coverage 0 makes the factor 1, so the alternative ends where the baseline does.
  EXPECT_EQ(r.Scenarios[1].End, r.Scenarios[0].End);
  // The other way round both get the alternative's 0.5.
  in.Scenarios = {S("b", "baas"), S("x", "baas"), S("x", "alternatiiv", 0.5, 0.5)};
  r = MustRun(in);
  EXPECT_EQ(r.Scenarios[1].Coverage, 0.5);
  EXPECT_EQ(r.Scenarios[2].Coverage, 0.5);
  EXPECT_EQ(r.Scenarios[1].End, r.Scenarios[0].End);  // the baseline's effect counts as 0
}

// ---------------------------------------------------------------------------
// Horizon, trend window, population line.

TEST(Run, HorizonReplacement) {
  // Horizons outside 1…15 are replaced by 5, and the result's Inputs shows the replacement. Five
  // years from 2024 end in 2029.
  for (std::int64_t h : {0, -3, 16, 1000}) {
    Inputs in = Worked();
    in.Horizon = h;
    scenario::Result r = MustRun(in);
    EXPECT_EQ(r.Inputs.Horizon, 5) << h;
    EXPECT_EQ(r.Projection.size(), 6u) << h;
    EXPECT_EQ(r.Scenarios[1].Series.size(), 6u) << h;
    EXPECT_EQ(r.Scenarios[1].End.Year, 2029) << h;
    EXPECT_EQ(r.Scenarios[1].Diff.Year, 2029) << h;
  }
  // The limits 1 and 15 themselves are kept as given.
  for (std::int64_t h : {1, 15}) {
    Inputs in = Worked();
    in.Horizon = h;
    scenario::Result r = MustRun(in);
    EXPECT_EQ(r.Inputs.Horizon, h);
    EXPECT_EQ(r.Projection.size(), static_cast<size_t>(h + 1));
    EXPECT_EQ(r.Scenarios[0].Series.size(), static_cast<size_t>(h + 1));
    EXPECT_EQ(r.Projection.back().Year, 2024 + h);
  }
}

TEST(Run, OnlyTheLastTenPointsShapeTheTrend) {
  Inputs in = Worked();
  std::vector<source::Point> pts;
  pts.push_back({2010, 100000});  // far off the line: would change the slope
  pts.push_back({2011, -5000});
  // Only 2012…2021 enter the fit, giving slope 10. The base point is 2021 at 1090, so the first
  // projected year is 1100.
  for (int i = 0; i < 10; ++i) pts.push_back({2012 + i, 1000.0 + 10 * i});
  in.Population = Pop(pts);
  scenario::Result r = MustRun(in);
  Near(r.Trend, 10);
  // History still holds all twelve points, including the two left out of the fit.
  EXPECT_EQ(r.History.size(), 12u);
  EXPECT_EQ(r.History, pts);
  EXPECT_EQ(r.BaseYear, 2021);
  Near(r.Projection[1].Central, 1100);
}

TEST(Run, TenPointsUseAll) {
  Inputs in = Worked();
  std::vector<source::Point> pts;
  // With exactly ten points, none is dropped. The leading 0 therefore tilts the slope above 0
  // instead of leaving a flat 1000.
  for (int i = 0; i < 10; ++i) pts.push_back({2012 + i, (i == 0 ? 0.0 : 1000.0)});
  in.Population = Pop(pts);
  scenario::Result r = MustRun(in);
  EXPECT_GT(r.Trend, 0);  // the first point still counts
}

TEST(Run, SinglePointGivesFlatLine) {
  Inputs in = Worked();
  // One point gives slope 0, so every projected year repeats 480.
  in.Population = Pop({{2024, 480}});
  scenario::Result r = MustRun(in);
  EXPECT_EQ(r.Trend, 0);
  for (const RangePoint& p : r.Projection) EXPECT_EQ(p.Central, 480);
}

TEST(Run, PointsInOneYearGiveFlatLineThroughTheLast) {
  Inputs in = Worked();
  // The OLS intercept is the mean, 400, but the projection starts from the last value, 500.
  in.Population = Pop({{2024, 300}, {2024, 400}, {2024, 500}});
  scenario::Result r = MustRun(in);
  EXPECT_EQ(r.Trend, 0);
  for (const RangePoint& p : r.Projection) Near(p.Central, 500);  // moved to pass the base point
}

TEST(Run, BaseOffTheLineMovesTheLine) {
  Inputs in = Worked();
  // OLS over x −1, 0, 1 gives (500 − 400) / 2 = 50. The fit reaches about 496.67 in the base year,
  // and the line is shifted to start at 500.
  in.Population = Pop({{2022, 400}, {2023, 440}, {2024, 500}});  // slope 50, base 500
  scenario::Result r = MustRun(in);
  Near(r.Trend, 50);
  Near(r.Projection[0].Central, 500);
  Near(r.Projection[1].Central, 550);
  Near(r.Projection[2].Central, 600);
}

TEST(Run, FallingLineStaysAtZero) {
  Inputs in = Worked();
  // From base 100 with slope −100 the line hits 0 after one year. It is held at 0, and every
  // scenario figure is held with it.
  in.Population = Pop({{2020, 300}, {2021, 200}, {2022, 100}});
  in.Horizon = 4;
  scenario::Result r = MustRun(in);
  Near(r.Trend, -100);
  ASSERT_EQ(r.Projection.size(), 5u);
  Near(r.Projection[0].Central, 100);
  for (size_t t = 1; t < 5; ++t) {
    EXPECT_EQ(r.Projection[t].Central, 0) << t;
    for (const ScenarioResult& s : r.Scenarios) {
      EXPECT_EQ(s.Series[t].Low, 0);
      EXPECT_EQ(s.Series[t].Central, 0);
      EXPECT_EQ(s.Series[t].High, 0);
    }
  }
  // A central End of 0 is "kõrge"; E0 of 0 leaves DiffPct at 0.
  EXPECT_EQ(r.Scenarios[1].Uncertainty, "kõrge");
  EXPECT_EQ(r.Scenarios[1].DiffPct, 0);
  EXPECT_EQ(r.Scenarios[1].Diff.Central, 0);
}

TEST(Run, PrevalenceTrendCompounds) {
  Inputs in = Worked();
  // Prevalence is fixed at 0.1 of 1000. The only range comes from d = 0.1 ± 0.05, compounded as (1
  // + d)^t.
  in.Population = Pop({{2024, 1000}});
  in.Prevalence = A("prevalence", 0.1, 0, 0, 1);
  in.Trend = A("trend", 0.1, 0.05, -1, 1);
  in.Horizon = 3;
  scenario::Result r = MustRun(in);
  const ScenarioResult& b = r.Scenarios[0];
  Near(b.End.Central, 100 * std::pow(1.1, 3));
  Near(b.End.Low, 100 * std::pow(1.05, 3));
  Near(b.End.High, 100 * std::pow(1.15, 3));
  Near(b.Series[0].Central, 100);  // (1+d)^0
  // Sensitivity of the trend row.
  ASSERT_EQ(r.Sensitivity.size(), 4u);
  // The trend row is found by key, not by position, because rows are sorted by swing.
  const Sensitivity* trend = nullptr;
  for (const Sensitivity& s : r.Sensitivity) {
    if (s.Key == "trend") trend = &s;
  }
  ASSERT_NE(trend, nullptr);
  // At the low trend the difference is the intervention's −0.25 share of 100 · 1.05³.
  Near(trend->Low, -0.25 * 100 * std::pow(1.05, 3));
  Near(trend->High, -0.25 * 100 * std::pow(1.15, 3));
}

// ---------------------------------------------------------------------------
// Scenarios of several kinds.

TEST(Run, SeveralBaselines) {
  Inputs in = Worked();
  // A second baseline's effect 0.9 and compliance 1 do not count. Every baseline gets coverage 0,
  // even with a coverage series that would give 1.
  in.Scenarios = {S("b1", "baas"), S("keeld", "sekkumine", 0.5, 0.5), S("b2", "baas", 0.9, 1)};
  in.Coverage["b2"] = Pop({{2024, 480}});
  scenario::Result r = MustRun(in);
  ASSERT_EQ(r.Scenarios.size(), 3u);
  EXPECT_EQ(r.Scenarios[2].Coverage, 0);
  EXPECT_EQ(r.Scenarios[2].Series, r.Scenarios[0].Series);  // effect counts as 0
  NearPoint(r.Scenarios[2].Diff, 2026, 0, 0, 0);
  NearPoint(r.Scenarios[1].Diff, 2026, -42, -35, -28);
}

TEST(Run, BaselineNeedNotBeFirst) {
  Inputs in = Worked();
  // Differences are taken against the baseline wherever it stands in the list.
  in.Scenarios = {S("keeld", "sekkumine", 0.5, 0.5), S("baas", "baas")};
  scenario::Result r = MustRun(in);
  EXPECT_EQ(r.Scenarios[0].ID, "keeld");
  NearPoint(r.Scenarios[0].Diff, 2026, -42, -35, -28);
}

TEST(Run, SeveralInterventionsOnlyFirstHasSensitivity) {
  Inputs in = Worked();
  in.Prevalence.Half = 0;
  // Only v1, the first "sekkumine", adds effect and compliance rows. The alternative and v2 are
  // projected but add no rows.
  in.Scenarios = {S("baas", "baas"), S("alt", "alternatiiv", 0.2, 0.5), S("v1", "sekkumine", 0.5, 0.5, 0.1),
                  S("v2", "sekkumine", 0.9, 0.9, 0.3)};
  scenario::Result r = MustRun(in);
  ASSERT_EQ(r.Sensitivity.size(), 4u);
  for (const Sensitivity& s : r.Sensitivity) {
    EXPECT_EQ(s.Key.find("v2"), std::string::npos);
    EXPECT_EQ(s.Key.find("alt"), std::string::npos);
  }
  // Effect of v1 ranges 0.4…0.6: D = −140 · e · 0.5.
  EXPECT_EQ(r.Sensitivity[0].Key, "effect-v1");
  Near(r.Sensitivity[0].Low, -28);
  Near(r.Sensitivity[0].High, -42);
  Near(r.Sensitivity[0].Swing, 14);
  // Alternatives are computed like interventions.
  Near(r.Scenarios[1].End.Central, 140 * (1 - 0.1));
}

TEST(Run, NoInterventionNoSensitivity) {
  Inputs in = Worked();
  // "Sekkumine" with a capital S is not the intervention kind, so no scenario supplies effect or
  // compliance rows. The prevalence and trend rows are then absent too.
  in.Scenarios = {S("baas", "baas"), S("alt", "alternatiiv", 0.5, 0.5), S("k", "Sekkumine", 0.5, 0.5)};
  scenario::Result r = MustRun(in);
  EXPECT_TRUE(r.Sensitivity.empty());
  EXPECT_EQ(r.Scenarios.size(), 3u);
  auto doc = base::json::Write(r);
  ASSERT_TRUE(doc.ok());
  // An empty Sensitivity vector is written as JSON null, not as an empty array.
  EXPECT_NE(doc->find("\"sensitivity\":null"), std::string::npos);
}

TEST(Run, SensitivitySortedStablyBySwing) {
  Inputs in = Worked();
  in.Prevalence.Half = 0.05;                                    // swing 14
  in.Trend = A("trend", 0, 0.05, -1, 1);                        // swing 35 · (1.05² − 0.95²) = 7
  in.Scenarios = {S("baas", "baas"), S("keeld", "sekkumine", 0.5, 0.5, 0.2, 0)};  // effect swing 28
  scenario::Result r = MustRun(in);
  ASSERT_EQ(r.Sensitivity.size(), 4u);
  EXPECT_EQ(r.Sensitivity[0].Key, "effect-keeld");
  EXPECT_EQ(r.Sensitivity[1].Key, "prevalence");
  EXPECT_EQ(r.Sensitivity[2].Key, "trend");
  EXPECT_EQ(r.Sensitivity[3].Key, "compliance-keeld");
  Near(r.Sensitivity[0].Swing, 28);
  Near(r.Sensitivity[1].Swing, 14);
  Near(r.Sensitivity[2].Swing, 35 * (1.05 * 1.05 - 0.95 * 0.95));
  EXPECT_EQ(r.Sensitivity[3].Swing, 0);
  // Rows run from largest swing to smallest.
  for (size_t i = 1; i < 4; ++i) EXPECT_GE(r.Sensitivity[i - 1].Swing, r.Sensitivity[i].Swing);
}

TEST(Run, EqualSwingsKeepRowOrder) {
  Inputs in = Worked();
  // With every Half at 0 all swings tie, and the stable sort keeps the order prevalence, trend,
  // effect, compliance.
  in.Prevalence.Half = 0;
  scenario::Result r = MustRun(in);
  ASSERT_EQ(r.Sensitivity.size(), 4u);
  const char* order[] = {"prevalence", "trend", "effect-keeld", "compliance-keeld"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Sensitivity[i].Key, order[i]);
}

TEST(Run, CentralOutsideItsOwnRange) {
  Inputs in = Worked();
  in.Prevalence = A("prevalence", 0.5, 0.1, 0, 0.3);  // Low = High = 0.3, Value 0.5 unclamped
  scenario::Result r = MustRun(in);
  const RangePoint& end = r.Scenarios[0].End;
  // Low and High use the clamped prevalence 0.3, while Central uses the raw 0.5, so Central lands
  // above High.
  Near(end.Low, 560 * 0.3);
  Near(end.High, 560 * 0.3);
  Near(end.Central, 560 * 0.5);
  EXPECT_GT(end.Central, end.High);
}

TEST(Run, NaNHalfGivesNaNRange) {
  Inputs in = Worked();
  in.Prevalence.Half = kNaN;
  // The NaN reaches Low and High of every point and then Diff. Central uses only Value and stays
  // finite.
  scenario::Result r = MustRun(in);
  for (const RangePoint& p : r.Scenarios[1].Series) {
    EXPECT_TRUE(std::isnan(p.Low));
    EXPECT_TRUE(std::isnan(p.High));
    EXPECT_FALSE(std::isnan(p.Central));
  }
  EXPECT_TRUE(std::isnan(r.Scenarios[1].Diff.Low));
  // Writing JSON fails on NaN, so such a result cannot be serialised.
  EXPECT_FALSE(base::json::Write(r).ok());  // NaN cannot be written
}

TEST(Run, ZeroPrevalenceLeavesDiffPctZero) {
  Inputs in = Worked();
  // A zero prevalence makes the baseline end 0. DiffPct then stays 0 instead of dividing by zero,
  // and Uncertainty sees a central of 0.
  in.Prevalence = A("prevalence", 0, 0, 0, 1);
  scenario::Result r = MustRun(in);
  EXPECT_EQ(r.Scenarios[1].DiffPct, 0);
  EXPECT_EQ(r.Scenarios[1].Uncertainty, "kõrge");
}

TEST(Run, NegativeAndReversedBoundsAreComputedThrough) {
  Inputs in = Worked();
  in.Prevalence = A("prevalence", 0.25, -0.05, 1, 0);  // Min > Max: both ends 1
  // Compliance bounds −1…−0.5 affect only the intervention. The checks below look at the baseline
  // alone.
  in.Scenarios[1].Compliance = A("k", 0.5, 0, -1, -0.5);
  scenario::Result r = MustRun(in);
  // Both prevalence ends clamp to 1, giving 560 · 1, while Central uses Value: 560 · 0.25 = 140.
  Near(r.Scenarios[0].End.Low, 560);
  Near(r.Scenarios[0].End.High, 560);
  Near(r.Scenarios[0].End.Central, 140);
}

// ---------------------------------------------------------------------------
// Errors.

TEST(Run, Errors) {
  // When both the population and the scenarios are missing, the population error is returned.
  Inputs in = Worked();
  in.Population.Points.clear();
  in.Scenarios.clear();
  auto r = scenario::Run(in, Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sihtrühma rahvastikuandmed puuduvad");  // tested first

  in = Worked();
  in.Population.Points.clear();
  r = scenario::Run(in, Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sihtrühma rahvastikuandmed puuduvad");

  in = Worked();
  in.Scenarios.clear();
  r = scenario::Run(in, Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "baasstsenaarium puudub");

  in = Worked();
  // Kinds match exactly, so neither "Baas" nor " baas" is a baseline and the list has none.
  in.Scenarios = {S("a", "Baas"), S("b", "sekkumine", 0.5, 0.5), S("c", " baas")};  // byte for byte
  r = scenario::Run(in, Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "baasstsenaarium puudub");
}

// Years outside 1…9999, in the history or in the projection counted on from its
// last point, are refused before anything is computed (a base year near the
// int64 limit would otherwise overflow Y0 + t).
TEST(Run, YearsOutsideTheCalendar) {
  // Each case either fails with a message naming the first year outside 1…9999, or succeeds with
  // the last projected year equal to the last point's year plus the horizon.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::vector<source::Point> points;
    std::int64_t horizon;
    const char* want;  // "" when the run succeeds
  } cases[] = {
      {{{kMax, 480}}, 2, "rahvastikuandmete aasta 9223372036854775807 on väljaspool vahemikku 1\u20139999"},
      {{{kMax - 1, 400}, {kMax, 480}}, 15, "rahvastikuandmete aasta 9223372036854775806 on väljaspool vahemikku 1\u20139999"},
      {{{kMin, 400}, {2024, 480}}, 2, "rahvastikuandmete aasta -9223372036854775808 on väljaspool vahemikku 1\u20139999"},
      {{{0, 480}}, 2, "rahvastikuandmete aasta 0 on väljaspool vahemikku 1\u20139999"},
      {{{2023, 400}, {10000, 480}}, 2, "rahvastikuandmete aasta 10000 on väljaspool vahemikku 1\u20139999"},
      {{{9998, 480}}, 2, "prognoosi aasta 10000 on väljaspool vahemikku 1\u20139999"},
      {{{9995, 480}}, 99, "prognoosi aasta 10000 on väljaspool vahemikku 1\u20139999"},  // horizon 99 becomes 5
      {{{9997, 480}}, 2, ""},
      {{{1, 400}, {2, 480}}, 15, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Inputs in = Worked();
    in.Population = Pop(c.points);
    in.Horizon = c.horizon;
    auto r = scenario::Run(in, Now());
    // An empty want string marks a case that must succeed.
    if (*c.want == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->Projection.back().Year, c.points.back().Year + c.horizon);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  // A missing population is still reported first.
  Inputs in = Worked();
  in.Population.Points.clear();
  // Even with horizon kMax, the missing-population check comes first.
  in.Horizon = kMax;
  EXPECT_EQ(scenario::Run(in, Now()).error().message, "sihtrühma rahvastikuandmed puuduvad");
}

// ---------------------------------------------------------------------------
// FormatInt.

TEST(FormatInt, Table) {
  // Values round half away from zero (0.5 → 1, −2.5 → −3). Digit groups of three are separated by
  // the space shown, and negatives use the U+2212 minus. −0.0 prints as 0, yet −0.4 prints as −0.
  struct {
    double x;
    const char* want;
  } cases[] = {
      {0.4, "0"},
      {-0.4, "\u22120"},
      {0.5, "1"},
      {-2.5, "\u22123"},
      {2.5, "3"},
      {0.49, "0"},
      {1234.5, "1 235"},
      {999999.6, "1 000 000"},
      {12, "12"},
      {-1000, "\u22121 000"},
      {0, "0"},
      {-0.0, "0"},
      {999, "999"},
      {1000, "1 000"},
      {1234567, "1 234 567"},
      {-12345.4, "\u221212 345"},
      {-20000.6, "\u221220 001"},
      {100000, "100 000"},
      {9007199254740992.0, "9 007 199 254 740 992"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatInt(c.x), c.want) << c.x;
}

TEST(FormatInt, UndefinedInputsDoNotCrash) {
  // Only a non-empty result is required for NaN, infinity and −1e300; the exact text is left open.
  EXPECT_FALSE(FormatInt(kNaN).empty());
  EXPECT_FALSE(FormatInt(kInf).empty());
  EXPECT_FALSE(FormatInt(-1e300).empty());
}

}  // namespace
}  // namespace core::scenario
