/*
 * Turns an analysis into a Document of numbered sections of rows, then flattens that document to
 * plain lines. Build decides which sections exist and fills each row's parts by its kind. Line
 * formats one row by its kind, using Num and Percent. Lines walks the title, the notice and the
 * sections in order. Section numbers are fixed per key, so a section that is left out leaves a
 * gap.
 */
#include "report/sections/sections.h"

#include <cmath>
#include <cstdio>

#include "core/hypothesis/hypothesis.h"
#include "core/stakeholder/stakeholder.h"

namespace report {

namespace {

Row textRow(std::string text) {
  Row r;
  r.Text = std::move(text);
  return r;
}

// Rows starts empty; callers emplace the section and then add rows through the returned reference.
Section section(std::string_view key, int number, std::string title) {
  return Section{std::string(key), number, std::move(title), {}};
}

// An empty indicator gives the bare title; "noored" gives "Stsenaariumid (noored)".
std::string scenariosTitle(const std::string& indicator) {
  return indicator.empty() ? std::string(kScenarios) : std::string(kScenarios) + " (" + indicator + ")";
}

}  // namespace

Document Build(const core::analysis::Analysis& a) {
  Document d{a.ID, a.Title, core::analysis::Notice(a), {}};

  // The hypothesis section is added even when no field has text, so every document has at least
  // one section.
  Section& hypothesis = d.Sections.emplace_back(section("hupotees", 1, std::string(kHypothesis)));
  for (const auto& key : core::hypothesis::FieldOrder()) {
    std::string text = core::hypothesis::Get(a.Hypothesis, key);
    // Keys come only from FieldOrder, so stored keys outside it never appear; fields with empty
    // text are skipped.
    if (text.empty()) continue;
    Row r;
    r.Kind = RowKind::kField;
    r.Key = key.value;
    r.Label = core::hypothesis::Title(key);
    r.Text = std::move(text);
    hypothesis.Rows.push_back(std::move(r));
  }

  if (!a.Questions.empty()) {
    Section& s = d.Sections.emplace_back(section("kusimused", 2, std::string(kQuestions)));
    int n = 0;
    for (const auto& q : a.Questions) {
      Row r;
      r.Kind = RowKind::kNumbered;
      // The pre-increment makes the numbering start at 1.
      r.Label = std::to_string(++n);
      r.Text = q.Text;
      s.Rows.push_back(std::move(r));
    }
  }

  // A result whose scenario list is empty counts as no projection and falls through to the branch
  // below.
  if (a.Result && !a.Result->Scenarios.empty()) {
    Section& s = d.Sections.emplace_back(section("stsenaariumid", 3, scenariosTitle(a.Indicator)));
    for (const auto& sc : a.Result->Scenarios) {
      Row r;
      r.Kind = RowKind::kScenario;
      r.Key = sc.ID;
      r.Label = sc.Name;
      r.Numbers = Figures{sc.End.Year, sc.End.Low, sc.End.Central, sc.End.High, sc.DiffPct};
      s.Rows.push_back(std::move(r));
    }
    s.Rows.push_back(textRow(std::string(kScenarioNote)));
  } else if (!a.ResultErr.empty() || !a.Indicator.empty() || !a.Scenarios.empty()) {
    // A projection was due but is missing: say why instead of leaving the section out.
    Section& s = d.Sections.emplace_back(section("stsenaariumid", 3, scenariosTitle(a.Indicator)));
    s.Rows.push_back(textRow(a.ResultErr.empty() ? std::string(kNoProjection) : a.ResultErr));
    // Name marks this row so renderers can tell the reason apart from ordinary text rows.
    s.Rows.back().Name = "result_error";
  }

  if (!a.Parties.empty()) {
    Section& s = d.Sections.emplace_back(section("osapooled", 4, std::string(kParties)));
    for (const auto& p : a.Parties) {
      // Removed parties are skipped, but the section is already added, so it can end up as a
      // heading with no rows.
      if (p.Removed) continue;
      Row r;
      r.Kind = RowKind::kBullet;
      r.Key = p.ID;
      r.Text = p.Name;
      r.Note = core::stakeholder::Title(p.Kind);
      s.Rows.push_back(std::move(r));
    }
  }

  if (!a.Risks.empty()) {
    Section& s = d.Sections.emplace_back(section("riskid", 5, std::string(kRisks)));
    for (const auto& risk : a.Risks) {
      Row r;
      r.Kind = RowKind::kBullet;
      r.Text = risk.Text;
      r.Note = risk.Severity;
      s.Rows.push_back(std::move(r));
    }
  }
  return d;
}

std::string Heading(const Section& s) { return std::to_string(s.Number) + ". " + s.Title; }

std::string Line(const Row& r) {
  switch (r.Kind) {
    case RowKind::kText: return r.Text;
    case RowKind::kField: return r.Label + ": " + r.Text;
    case RowKind::kNumbered: return r.Label + ". " + r.Text;
    case RowKind::kBullet: return "• " + r.Text + " (" + r.Note + ")";
    case RowKind::kScenario: {
      const Figures& f = r.Numbers;
      std::string line = r.Label + " — " + std::to_string(f.Year) + ": " + Num(f.Central) + " (vahemik " +
                         Num(f.Low) + "–" + Num(f.High) + ")";
      // A DiffPct of exactly zero omits the change suffix.
      if (f.DiffPct != 0) line += " · " + Percent(f.DiffPct) + " vs baas";
      return line;
    }
  }
  // Reached only for a Kind value outside the listed enumerators.
  return r.Text;
}

std::vector<std::string> Lines(const Document& d) {
  std::vector<std::string> out;
  out.push_back(d.Title);
  if (!d.Notice.empty()) out.push_back(std::string(kNoticeMark) + d.Notice);
  for (const Section& s : d.Sections) {
    out.push_back(Heading(s));
    for (const Row& r : s.Rows) out.push_back(Line(r));
  }
  return out;
}

std::string Num(double x) {
  // Not reachable from a JSON document, but written plainly all the same.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the widest double, 1.8e308, has 309 digits
  // The current rounding mode is to nearest, ties to even; "%.0f" rounds the
  // exact binary value the same way and keeps the sign of -0.
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(x));
  std::string s = buf;
  // A negative number is returned ungrouped: -1234567 stays "-1234567", and -0.4 gives "-0".
  if (s.empty() || s[0] == '-') return s;
  std::string out;
  out.reserve(s.size() + s.size() / 3);
  for (size_t i = 0; i < s.size(); ++i) {
    // A space goes before each digit whose remaining count is a multiple of three: "1234567" has 7
    // digits, so spaces go before i=1 (6 left) and i=4 (3 left), giving "1 234 567".
    if (i > 0 && (s.size() - i) % 3 == 0) out.push_back(' ');
    out.push_back(s[i]);
  }
  return out;
}

std::string Percent(double fraction) {
  char buf[400];  // "%+.1f" of the widest double
  // The fraction is scaled to percent before formatting: 0.0004 becomes 0.04 and prints "+0.0%".
  std::snprintf(buf, sizeof buf, "%+.1f%%", fraction * 100);
  return buf;
}

}  // namespace report
