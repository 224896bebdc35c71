#include <cmath>
#include <cstdio>

#include "app/present/internal.h"
#include "app/present/present.h"
#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/stakeholder/stakeholder.h"

namespace app::present {

namespace {

// Bold labels are never wrapped, plain ones always.
Row label(std::string text, bool bold) { return labelRow(std::move(text), bold, !bold); }

// "%+.1f%%" of the change against the baseline, in percent.
std::string percent(double diff_pct) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.1f%%", diff_pct * 100);
  return buf;
}

std::string scenarioLine(const core::scenario::ScenarioResult& s) {
  std::string line = s.Name + " — " + std::to_string(s.End.Year) + ": " + num(s.End.Central) + " (vahemik " +
                     num(s.End.Low) + "–" + num(s.End.High) + ")";
  if (s.DiffPct != 0) line += " · " + percent(s.DiffPct) + " vs baas";
  return line;
}

}  // namespace

std::string num(double x) {
  // Not reachable from a JSON document, but written plainly all the same.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the widest double, 1.8e308, has 309 digits
  // The current rounding mode is to nearest, ties to even; "%.0f" rounds the
  // exact binary value the same way and keeps the sign of -0.
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(x));
  std::string s = buf;
  if (s.empty() || s[0] == '-') return s;
  std::string out;
  out.reserve(s.size() + s.size() / 3);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (s.size() - i) % 3 == 0) out.push_back(' ');
    out.push_back(s[i]);
  }
  return out;
}

std::string AnalysisURL(std::string_view web, std::string_view id) {
  return std::string(web) + "/analuus/" + client::PathEscape(id) + "/hupotees";
}

std::vector<Row> ViewRows(const core::analysis::Analysis& a, std::string_view web) {
  std::vector<Row> rows;
  rows.push_back(buttonRow(kBack, Action::kBack, ""));
  rows.push_back(label(a.Title, true));
  if (!a.Notice.empty()) rows.push_back(label("ℹ " + a.Notice, false));

  rows.push_back(label("1. Hüpotees", true));
  for (const auto& key : core::hypothesis::FieldOrder()) {
    std::string text = core::hypothesis::Get(a.Hypothesis, key);
    if (!text.empty()) rows.push_back(label(core::hypothesis::Title(key) + ": " + text, false));
  }

  if (!a.Questions.empty()) {
    rows.push_back(label("2. Täpsustavad küsimused", true));
    int n = 0;
    for (const auto& q : a.Questions) rows.push_back(label(std::to_string(++n) + ". " + q.Text, false));
  }

  if (a.Result && !a.Result->Scenarios.empty()) {
    rows.push_back(label("3. Stsenaariumid (" + a.Indicator + ")", true));
    for (const auto& s : a.Result->Scenarios) rows.push_back(label(scenarioLine(s), false));
    rows.push_back(label("Arvud arvutab deterministlik mudel; eeldusi saad muuta veebirakenduses.", false));
  } else if (!a.ResultErr.empty() || !a.Indicator.empty() || !a.Scenarios.empty()) {
    // A projection was due but is missing: say why instead of skipping the section.
    rows.push_back(label(a.Indicator.empty() ? "3. Stsenaariumid" : "3. Stsenaariumid (" + a.Indicator + ")", true));
    rows.push_back(label(a.ResultErr.empty() ? std::string(kNoProjection) : a.ResultErr, false));
    rows.back().Name = "result_error";
  }

  if (!a.Parties.empty()) {
    rows.push_back(label("4. Osapooled", true));
    for (const auto& p : a.Parties) {
      if (p.Removed) continue;
      rows.push_back(label("• " + p.Name + " (" + core::stakeholder::Title(p.Kind) + ")", false));
    }
  }

  if (!a.Risks.empty()) {
    rows.push_back(label("5. Riskid", true));
    for (const auto& r : a.Risks) rows.push_back(label("• " + r.Text + " (" + r.Severity + ")", false));
  }

  rows.push_back(separatorRow());
  rows.push_back(buttonRow(kOpenWorkspace, Action::kOpenURL, AnalysisURL(web, a.ID)));
  return rows;
}

std::string KeepNumbersWhole(std::string_view text) {
  auto digit = [text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // A space between a digit and a group of exactly three digits.
    if (text[i] == ' ' && i > 0 && digit(i - 1) && digit(i + 1) && digit(i + 2) && digit(i + 3) && !digit(i + 4)) {
      out += "\u00a0";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string BreakLongWords(std::string_view text, size_t longest) {
  namespace t = core::base::text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    if (t::IsSpace(t::Decode(text, i))) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // The run of non-space characters from start: its end and its length.
    size_t end = i, chars = 1;
    for (size_t j = i; j < text.size(); ++chars) {
      if (t::IsSpace(t::Decode(text, j))) break;
      end = j;
    }
    const std::string_view word = text.substr(start, end - start);
    i = end;
    if (chars <= longest) {
      out.append(word);
      continue;
    }
    for (size_t k = 0; k < word.size();) {
      const size_t from = k;
      t::Decode(word, k);
      out.append(word.substr(from, k - from));
      if (k < word.size()) out += "\u200b";
    }
  }
  return out;
}

std::vector<std::string> Labels(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    if (r.Kind == Kind::kLabel) out.push_back(r.Text);
  }
  return out;
}

}  // namespace app::present
