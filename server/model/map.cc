/*
 * Turns the model's structured replies into an analysis. MapHypothesis replaces the title,
 * hypothesis fields, questions, target group and scenarios, keeping the existing baseline's
 * content. MapAssessment replaces impacts, stakeholders and risks. Each scenario's effect and
 * compliance come from a fixed strength table through EffectFor and ComplianceFor. Populate then
 * reads the target and scenarios that MapHypothesis set and fills in population figures and
 * coverage from a loaded table. Everything the model wrote carries kModelLabel.
 */
#include "server/model/map.h"

#include <algorithm>

#include "core/hypothesis/hypothesis.h"

namespace server::model {
namespace {

using core::provenance::Label;
using core::scenario::Assumption;

// The stated assumptions by strength: effect e and compliance k, central
// value and half-width. Binding, enforced measures reach more people who
// comply and change more; information and recommendations less.
struct StrengthRow {
  std::string_view strength;
  double effect, effect_half, compliance, compliance_half;
};

// Half-widths are in the same fractional units; for example, "keskmine" compliance is 0.6 ± 0.15.
constexpr StrengthRow kStrengths[] = {
    {"tugev", 0.3, 0.1, 0.8, 0.1},
    {"keskmine", 0.2, 0.1, 0.6, 0.15},
    {"nõrk", 0.1, 0.05, 0.4, 0.15},
};

// An unknown strength falls back to the "keskmine" row, and basis then names "keskmine", not the
// unknown word.
const StrengthRow& row(std::string_view strength) {
  for (const auto& r : kStrengths) {
    if (r.strength == strength) return r;
  }
  return kStrengths[1];
}

// Rounds a fraction to whole percent: 0.3 gives "30".
std::string percent(double v) { return std::to_string(static_cast<int>(v * 100 + 0.5)); }

// Every assumption is a fraction bounded to 0..1, adjustable in steps of 0.05 and labelled EELDUS.
Assumption assumption(std::string key, std::string title, double value, double half, std::string basis) {
  Assumption a;
  a.Key = std::move(key);
  a.Title = std::move(title);
  a.Unit = "%";
  a.Value = value;
  a.Half = half;
  a.Min = 0;
  a.Max = 1;
  a.Step = 0.05;
  a.Basis = std::move(basis);
  a.Label = Label("EELDUS");
  return a;
}

// For example, "nõrk" effect reads "… 10 % ±5 protsendipunkti."
std::string basis(std::string_view strength, double value, double half) {
  return "Eeldus tugevuse „" + std::string(row(strength).strength) + "“ tabelist: " + percent(value) + " % ±" +
         percent(half) + " protsendipunkti. Keelemudel arve ei andnud; täpsusta uuringuga.";
}

}  // namespace

Assumption EffectFor(std::string_view strength) {
  const StrengthRow& r = row(strength);
  return assumption("effect", "Mõju levimusele", r.effect, r.effect_half, basis(strength, r.effect, r.effect_half));
}

Assumption ComplianceFor(std::string_view strength) {
  const StrengthRow& r = row(strength);
  return assumption("compliance", "Järgimine", r.compliance, r.compliance_half,
                    basis(strength, r.compliance, r.compliance_half));
}

void MapHypothesis(core::analysis::Analysis& a, const HypothesisReply& r) {
  const Label ai{std::string(kModelLabel)};
  a.Title = r.title;
  auto& h = a.Hypothesis;
  h.Idea = a.Idea;
  h.Statement = r.statement;
  for (const auto& [key, value] : r.fields) core::hypothesis::Set(h, core::hypothesis::FieldKey(key), value, ai);

  // Questions are replaced wholesale and renumbered q1, q2, … in reply order.
  a.Questions.clear();
  for (size_t i = 0; i < r.questions.size(); ++i) {
    core::hypothesis::Question q;
    q.ID = "q" + std::to_string(i + 1);
    q.Text = r.questions[i].text;
    q.Why = r.questions[i].why;
    q.Field = core::hypothesis::FieldKey(r.questions[i].field);
    q.Label = ai;
    a.Questions.push_back(std::move(q));
  }

  a.AgeBased = r.target.age_based;
  // A target that is not age-based gets an empty age range.
  a.Target = a.AgeBased ? core::source::AgeRange{r.target.age_min, r.target.age_max} : core::source::AgeRange{};
  a.TargetText = r.target.description;
  a.Indicator = r.indicator;
  a.Horizon = r.horizon;

  core::scenario::Scenario base;
  // Any existing baseline keeps its other fields, but its ID, kind and ages are reset, and it is
  // always placed first.
  if (const auto* b = core::analysis::Scenario(a, "baas")) base = *b;
  base.ID = "baas";
  base.Kind = core::scenario::Kind("baas");
  base.Ages = a.Target;
  std::vector<core::scenario::Scenario> all{std::move(base)};
  int alt = 0;
  for (const auto& s : r.scenarios) {
    core::scenario::Scenario out;
    // Scenarios of kind "sekkumine" get that fixed ID; the others are numbered alternatiiv-1,
    // alternatiiv-2, … counting only themselves.
    out.ID = s.kind == "sekkumine" ? std::string("sekkumine") : "alternatiiv-" + std::to_string(++alt);
    out.Name = s.name;
    out.Kind = core::scenario::Kind(s.kind);
    out.Description = s.description;
    out.Mechanism = s.mechanism;
    // Per-scenario ages from the reply are used only for age-based analyses; otherwise the
    // analysis target is copied.
    out.Ages = a.AgeBased ? core::source::AgeRange{s.age_min, s.age_max} : a.Target;
    out.Effect = EffectFor(s.strength);
    out.Compliance = ComplianceFor(s.strength);
    out.TextLabel = ai;
    all.push_back(std::move(out));
  }
  a.Scenarios = std::move(all);
}

void MapAssessment(core::analysis::Analysis& a, const AssessmentReply& r) {
  const Label ai{std::string(kModelLabel)};
  // Impacts are renumbered m1, m2, … and parties o1, o2, …, replacing whatever was there.
  a.Impacts.clear();
  for (size_t i = 0; i < r.impacts.size(); ++i) {
    const auto& m = r.impacts[i];
    core::impact::Impact out;
    out.ID = "m" + std::to_string(i + 1);
    out.Category = core::impact::Category(m.category);
    out.Title = m.title;
    out.Direct = m.direct;
    out.Direction = m.direction;
    out.Basis = m.basis;
    out.Uncertainty = m.uncertainty;
    out.DataNeeded = m.data_needed;
    out.Label = ai;
    a.Impacts.push_back(std::move(out));
  }
  a.Parties.clear();
  for (size_t i = 0; i < r.stakeholders.size(); ++i) {
    const auto& p = r.stakeholders[i];
    core::stakeholder::Party out;
    out.ID = "o" + std::to_string(i + 1);
    out.Name = p.name;
    out.Kind = core::stakeholder::Kind(p.kind);
    out.Change = p.change;
    out.Impact = p.impact;
    out.Why = p.why;
    out.Ask = p.ask;
    out.Strength = core::stakeholder::Strength(p.strength);
    out.Label = ai;
    a.Parties.push_back(std::move(out));
  }
  a.Risks.clear();
  for (const auto& k : r.risks) a.Risks.push_back({core::risk::Type(k.type), k.text, k.severity, ai});
}

void Populate(core::analysis::Analysis& a, const PopulationTable& table, core::base::Time now) {
  // Clearing comes before the age check, so a non-age-based analysis ends up with no population,
  // coverage or sources.
  a.Population = {};
  a.Coverage.clear();
  a.Sources.clear();
  if (!a.AgeBased) return;
  a.Population = table.Sum(a.Target);
  a.Population.FetchedAt = now.UTC();
  a.Population.CacheNote = "Teenuse käivitamisel laaditud tabel.";
  for (const auto& s : a.Scenarios) {
    // Coverage is computed only for non-baseline scenarios whose ages differ from the target,
    // keyed by scenario ID.
    if (s.Kind == "baas" || s.Ages == a.Target) continue;
    core::source::Series c = table.Sum(s.Ages);
    // Coverage entries share the population's fetch time and note, so they all date from the
    // loaded table.
    c.FetchedAt = a.Population.FetchedAt;
    c.CacheNote = a.Population.CacheNote;
    a.Coverage[s.ID] = std::move(c);
  }
  a.Sources.push_back(table.meta);
}

}  // namespace server::model
