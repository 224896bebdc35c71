// Recomputation and answers of an analysis.
#include <string>

#include "core/analysis/analysis.h"
#include "core/analysis/recompute_internal.h"

namespace core::analysis {
namespace {

// Stored as ResultErr when the population has no points; the projection is then not run at all.
constexpr std::string_view kNoPopulation =
    "Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.";
// The fixed ID marks the one model-derived impact, so each sync replaces it instead of adding
// another.
constexpr std::string_view kQuantID = "q-indikaator";
constexpr std::string_view kQuantModel =
    "Mudel zq-cohort-v1: A(t) = P(t) \u00b7 p \u00b7 (1+d)^t \u00b7 (1 \u2212 e \u00b7 k \u00b7 c). Sihtrühma suurus: ";
constexpr std::string_view kQuantAssumed = "; osakaal, trend, mõju ja järgimine on eeldused (EELDUS).";

// The basis names the population the projection actually used.
std::string quantBasis(const source::Meta& population) {
  // The basis is the model text, then the provenance of the population actually used, then the
  // note that the other inputs are assumptions.
  std::string out(kQuantModel);
  out += source::Provenance(population);
  out += kQuantAssumed;
  return out;
}

}  // namespace

// scenario::Run receives this copy of the analysis fields, not the analysis itself.
scenario::Inputs Inputs(const Analysis& a) {
  scenario::Inputs in;
  in.Target = a.Target;
  in.Population = a.Population;
  in.Coverage = a.Coverage;
  in.Prevalence = a.Prevalence;
  in.Trend = a.Trend;
  in.Horizon = a.Horizon;
  in.Scenarios = a.Scenarios;
  in.Indicator = a.Indicator;
  return in;
}

void syncQuantImpact(Analysis& a) {
  if (!a.Result) return;
  const scenario::ScenarioResult* v = nullptr;
  // The first scenario of kind "sekkumine" supplies the numbers; without one, Impacts is left
  // unchanged.
  for (const scenario::ScenarioResult& s : a.Result->Scenarios) {
    if (s.Kind == "sekkumine") {
      v = &s;
      break;
    }
  }
  if (!v) return;
  const scenario::RangePoint& d = v->Diff;

  impact::Impact q;
  q.ID = kQuantID;
  q.Category = "sotsiaalne";
  // Room for the indicator plus the fixed words and three formatted numbers, so the appends below
  // do not reallocate in the usual case.
  q.Title.reserve(a.Indicator.size() + 96);
  q.Title += "Muutus näitajas \u201e";
  q.Title += a.Indicator;
  q.Title += "\u201c aastaks ";
  q.Title += std::to_string(v->End.Year);
  q.Title += ": ";
  q.Title += scenario::FormatInt(d.Central);
  q.Title += " (vahemik ";
  q.Title += scenario::FormatInt(d.Low);
  q.Title += " \u2026 ";
  q.Title += scenario::FormatInt(d.High);
  q.Title += ")";
  q.Direct = true;
  q.Direction = "+";
  q.Basis = quantBasis(a.Population.Meta);
  q.Uncertainty = scenario::Uncertainty(d);
  q.Quantified = true;
  q.Label = "MUDELIHINNANG";

  // An existing quantified impact is overwritten where it stands, keeping its position; only when
  // none exists does the new one go to the front.
  for (impact::Impact& existing : a.Impacts) {
    if (existing.ID == kQuantID) {
      existing = std::move(q);
      return;
    }
  }
  a.Impacts.insert(a.Impacts.begin(), std::move(q));
}

void Recompute(Analysis& a, base::Time now) {
  // Flaws and UpdatedAt are refreshed on every call, also when no result can be computed.
  a.Flaws = hypothesis::DetectFlaws(&a.Hypothesis);
  a.UpdatedAt = now.UTC();
  // Result is cleared so that a stale projection cannot outlive its data; syncQuantImpact is not
  // reached, so an earlier "q-indikaator" impact stays in Impacts.
  if (a.Population.Points.empty()) {
    a.Result.reset();
    a.ResultErr = kNoPopulation;
    return;
  }
  auto r = scenario::Run(Inputs(a), now);
  if (!r.ok()) {
    a.Result.reset();
    a.ResultErr = r.error().message;
    return;
  }
  a.Result = std::move(r).value();
  a.ResultErr.clear();
  // Runs only after Result is set, because it reads its scenarios.
  syncQuantImpact(a);
}

bool AnswerQuestion(Analysis& a, std::string_view id, std::string_view answer, base::Time now) {
  hypothesis::Question* q = nullptr;
  for (hypothesis::Question& each : a.Questions) {
    if (each.ID == id) {
      q = &each;
      break;
    }
  }
  if (!q) return false;
  q->Answer = answer;
  const hypothesis::FieldKey key = q->Field;
  // The answer is appended to the field's current text with one space, e.g. "noored" plus "alla
  // 18" becomes "noored alla 18"; a missing field takes the answer alone.
  std::string text = hypothesis::Missing(a.Hypothesis, key) ? std::string() : hypothesis::Get(a.Hypothesis, key);
  if (text.empty()) {
    text = answer;
  } else {
    text += ' ';
    text += answer;
  }
  hypothesis::Set(a.Hypothesis, key, text, "KASUTAJA");
  // Recomputing after the write makes Flaws and the projection reflect the new field text.
  Recompute(a, now);
  return true;
}

bool OnSampleData(const Analysis& a) {
  if (source::IsSample(a.Population.Meta)) return true;
  // Any single coverage series on sample data is enough.
  for (const auto& [id, series] : a.Coverage) {
    if (source::IsSample(series.Meta)) return true;
  }
  return false;
}

std::string Notice(const Analysis& a) {
  // The sample-data notice is added only once: if the stored notice already contains "äidisandmed"
  // it is returned as it is, otherwise the notice goes after it with a space.
  if (!OnSampleData(a) || a.Notice.find("äidisandmed") != std::string::npos) return a.Notice;
  std::string out(kSampleDataNotice);
  if (!a.Notice.empty()) {
    out += ' ';
    out += a.Notice;
  }
  return out;
}

std::int64_t Answered(const Analysis& a) {
  std::int64_t n = 0;
  // Counts questions with a non-empty answer; an answer set to "" counts as unanswered.
  for (const hypothesis::Question& q : a.Questions) n += q.Answer.empty() ? 0 : 1;
  return n;
}

scenario::Scenario* Scenario(Analysis& a, std::string_view id) {
  for (scenario::Scenario& s : a.Scenarios) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

const scenario::Scenario* Scenario(const Analysis& a, std::string_view id) {
  for (const scenario::Scenario& s : a.Scenarios) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

}  // namespace core::analysis
