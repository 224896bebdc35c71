// Scenario records and the cohort projection model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/named.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "core/provenance/provenance.h"
#include "core/source/source.h"

namespace core::scenario {

// Scenario kind: "baas", "sekkumine" or "alternatiiv"; any text is carried unchanged.
using Kind = base::Named<struct KindTag>;

// Estonian title of a scenario kind; the value itself when it is not one of the three.
std::string Title(const Kind& k);

// One adjustable quantity with its range; a plain factor (12 % is 0.12).
struct Assumption {
  std::string Key, Title, Unit;
  double Value = 0, Half = 0, Min = 0, Max = 0, Step = 0;
  std::string Basis;
  provenance::Label Label;

  // clamp(Value − Half, Min, Max)
  double Low() const;
  // clamp(Value + Half, Min, Max)
  double High() const;
  friend bool operator==(const Assumption&, const Assumption&) = default;
};

// One scenario to project.
struct Scenario {
  std::string ID, Name;
  scenario::Kind Kind;
  std::string Description, Mechanism;
  source::AgeRange Ages;
  Assumption Effect;      // e: relative reduction among those reached who comply
  Assumption Compliance;  // k: share of those reached who comply
  provenance::Label TextLabel;
  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// Everything the projection needs.
struct Inputs {
  source::AgeRange Target;
  source::Series Population;
  std::map<std::string, source::Series> Coverage;  // by scenario ID
  Assumption Prevalence;                           // p
  Assumption Trend;                                // d
  std::int64_t Horizon = 0;
  std::vector<Scenario> Scenarios;
  std::string Indicator;
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

// One year of a projected range.
struct RangePoint {
  std::int64_t Year = 0;
  double Low = 0, Central = 0, High = 0;
  friend bool operator==(const RangePoint&, const RangePoint&) = default;
};

// The projection of one scenario.
struct ScenarioResult {
  std::string ID, Name;
  scenario::Kind Kind;
  double Coverage = 0;
  std::vector<RangePoint> Series;
  RangePoint End;
  RangePoint Diff;
  double DiffPct = 0;
  std::string Uncertainty;
  friend bool operator==(const ScenarioResult&, const ScenarioResult&) = default;
};

// How much one assumption moves the intervention's result.
struct Sensitivity {
  std::string Key, Title;
  double Low = 0, High = 0, Swing = 0;
  friend bool operator==(const Sensitivity&, const Sensitivity&) = default;
};

// One run of the projection.
struct Result {
  std::string ModelID, Formula;
  base::Time ComputedAt;
  std::int64_t BaseYear = 0;
  double BasePop = 0;
  double Trend = 0;  // persons per year ("trend_per_year")
  std::vector<source::Point> History;
  std::vector<RangePoint> Projection;
  std::vector<ScenarioResult> Scenarios;
  std::vector<scenario::Sensitivity> Sensitivity;
  scenario::Inputs Inputs;
  friend bool operator==(const Result&, const Result&) = default;
};

namespace json = base::json;

constexpr auto JsonFields(const Assumption*) {
  using A = Assumption;
  return std::tuple{json::F("key", &A::Key),     json::F("title", &A::Title), json::F("unit", &A::Unit),
                    json::F("value", &A::Value), json::F("half", &A::Half),   json::F("min", &A::Min),
                    json::F("max", &A::Max),     json::F("step", &A::Step),   json::F("basis", &A::Basis),
                    json::F("label", &A::Label)};
}
constexpr auto JsonFields(const Scenario*) {
  using S = Scenario;
  return std::tuple{json::F("id", &S::ID),
                    json::F("name", &S::Name),
                    json::F("kind", &S::Kind),
                    json::F("description", &S::Description),
                    json::F("mechanism", &S::Mechanism),
                    json::F("ages", &S::Ages),
                    json::F("effect", &S::Effect),
                    json::F("compliance", &S::Compliance),
                    json::F("text_label", &S::TextLabel)};
}
constexpr auto JsonFields(const Inputs*) {
  using I = Inputs;
  return std::tuple{json::F("target", &I::Target),         json::F("population", &I::Population),
                    json::F("coverage", &I::Coverage),     json::F("prevalence", &I::Prevalence),
                    json::F("trend", &I::Trend),           json::F("horizon", &I::Horizon),
                    json::F("scenarios", &I::Scenarios),   json::F("indicator", &I::Indicator)};
}
constexpr auto JsonFields(const RangePoint*) {
  using R = RangePoint;
  return std::tuple{json::F("year", &R::Year), json::F("low", &R::Low), json::F("central", &R::Central),
                    json::F("high", &R::High)};
}
constexpr auto JsonFields(const ScenarioResult*) {
  using S = ScenarioResult;
  return std::tuple{json::F("id", &S::ID),       json::F("name", &S::Name),         json::F("kind", &S::Kind),
                    json::F("coverage", &S::Coverage), json::F("series", &S::Series), json::F("end", &S::End),
                    json::F("diff", &S::Diff),   json::F("diff_pct", &S::DiffPct), json::F("uncertainty", &S::Uncertainty)};
}
constexpr auto JsonFields(const Sensitivity*) {
  using S = Sensitivity;
  return std::tuple{json::F("key", &S::Key), json::F("title", &S::Title), json::F("low", &S::Low),
                    json::F("high", &S::High), json::F("swing", &S::Swing)};
}
constexpr auto JsonFields(const Result*) {
  using R = Result;
  return std::tuple{json::F("model_id", &R::ModelID),       json::F("formula", &R::Formula),
                    json::F("computed_at", &R::ComputedAt), json::F("base_year", &R::BaseYear),
                    json::F("base_pop", &R::BasePop),       json::F("trend_per_year", &R::Trend),
                    json::F("history", &R::History),        json::F("projection", &R::Projection),
                    json::F("scenarios", &R::Scenarios),    json::F("sensitivity", &R::Sensitivity),
                    json::F("inputs", &R::Inputs)};
}

// ---------------------------------------------------------------------------
// The cohort projection model and the number format for texts.

// Projects the inputs: A(t) = P(t) · p · (1+d)^t · (1 − e · k · c) for every
// scenario, with low and high over the sixteen corners of the assumption ranges,
// differences from the first "baas" scenario and, for the first "sekkumine",
// four sensitivity rows greatest swing first. A horizon outside 1…15 becomes 5
// (also in the result's Inputs); ComputedAt is now in UTC. Fails with exactly
// "sihtrühma rahvastikuandmed puuduvad" (no population points; tested first),
// "rahvastikuandmete aasta Y on väljaspool vahemikku 1–9999" (a point's year),
// "prognoosi aasta Y on väljaspool vahemikku 1–9999" (the last point's year plus
// the horizon) or "baasstsenaarium puudub" (no "baas" scenario). Reads no
// clock; thread-safe.
[[nodiscard]] base::Result<scenario::Result> Run(Inputs in, base::Time now);

// Least-squares line of Value against Year, summed in list order: (intercept, slope).
// No points: (0, 0); one point, or all points in one year: (mean value, 0).
std::pair<double, double> OLS(std::span<const source::Point> points);

// The uncertainty word of a range point: "kõrge" when Central is 0; otherwise
// rel = (High − Low) / |Central| gives "kõrge" above 0.5, "keskmine" above 0.2,
// else (also for NaN) "madal". The view points at a static literal.
std::string_view Uncertainty(const RangePoint& r);

// A people count for texts: |x| rounded half away from zero, digits grouped in
// threes with plain spaces, "−" (U+2212) in front when x < 0 (so −0.4 gives "−0").
// 1234.5 → "1 235". Values that are not finite or exceed int64 have no defined form.
std::string FormatInt(double x);

}  // namespace core::scenario
