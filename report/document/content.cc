// The document's content: every section as blocks of plain text runs, tables
// and charts, from which markdown.cc and html.cc write their formats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/provenance/provenance.h"
#include "core/risk/risk.h"
#include "core/stakeholder/stakeholder.h"
#include "report/chart/chart.h"
#include "report/document/document.h"
#include "report/document/internal.h"
#include "report/sections/sections.h"

namespace report::document {

namespace {

namespace text = core::base::text;
namespace scenario = core::scenario;
using core::analysis::Analysis;
using internal::Block;
using internal::Inline;
using internal::Section;
using internal::Span;
using internal::Table;
constexpr auto T = internal::Column::kText, N = internal::Column::kNumber, S = internal::Column::kShort;

// The model's formula as the projection stores it in every result.
constexpr std::string_view kFormula = "A(t) = P(t) · p · (1+d)^t · (1 − e · k · c)";

}  // namespace

std::optional<WorkedYear> Worked(const Analysis& a) {
  if (!a.Result || a.Result->Scenarios.empty()) return std::nullopt;
  const scenario::Result& r = *a.Result;
  const scenario::ScenarioResult* sr = &r.Scenarios.front();
  for (const auto& s : r.Scenarios) {
    if (s.Kind != "baas") {
      sr = &s;
      break;
    }
  }
  if (sr->Series.empty()) return std::nullopt;
  const scenario::Scenario* in = nullptr;
  for (const auto& s : r.Inputs.Scenarios) {
    if (s.ID == sr->ID) {
      in = &s;
      break;
    }
  }
  if (!in) return std::nullopt;
  const scenario::RangePoint& end = sr->Series.back();
  const scenario::RangePoint* pop = nullptr;
  for (const auto& p : r.Projection) {
    if (p.Year == end.Year) pop = &p;
  }

  WorkedYear w;
  w.ScenarioID = sr->ID;
  w.ScenarioName = sr->Name;
  w.Year = end.Year;
  w.T = end.Year - r.BaseYear;
  // Without the year in the projection, the population line through the base
  // point with the result's slope, as the model draws it.
  w.Population = pop ? pop->Central : std::max(0.0, r.BasePop + r.Trend * static_cast<double>(w.T));
  w.Prevalence = r.Inputs.Prevalence.Value;
  w.Trend = r.Inputs.Trend.Value;
  w.Effect = in->Kind == "baas" ? 0 : in->Effect.Value;
  w.Compliance = in->Compliance.Value;
  w.Coverage = sr->Coverage;
  // The model's order of operations: ((P · p) · (1+d)^t) · (1 − (e · k) · c).
  w.Growth = std::pow(1 + w.Trend, static_cast<double>(w.T));
  w.Remains = 1 - (w.Effect * w.Compliance) * w.Coverage;
  w.Value = ((w.Population * w.Prevalence) * w.Growth) * w.Remains;
  w.Central = end.Central;
  return w;
}

namespace internal {

// ---------------------------------------------------------------------------
// Texts and numbers

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII needs no decoding; most texts are mostly ASCII.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\r') {
      out += '\n';
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    char32_t c = text::Decode(s, i);
    if (c == '\n') {
      out += '\n';
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else {
      if (c == 0xFFFE || c == 0xFFFF || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        c = text::kReplacement;
      text::AppendUTF8(out, c);
    }
  }
  return out;
}

std::string Decimal(double x, int significant) {
  if (!std::isfinite(x)) return Num(x);
  int fraction = 0;
  if (x != 0) {
    int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(x))));
    fraction = std::clamp(significant - 1 - magnitude, 0, 12);
  }
  if (fraction == 0) return x == 0 ? "0" : Num(x);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", fraction, x);
  std::string s = buf;
  size_t dot = s.find('.');
  std::string digits = s.substr(dot + 1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // The whole part is below 10^significant here, so it reads back exactly.
  std::string whole = Num(std::strtod(s.substr(0, dot).c_str(), nullptr));
  if (digits.empty()) return whole == "-0" ? "0" : whole;
  return whole + "," + digits;
}

std::string Share(double fraction, int significant) { return Decimal(fraction * 100, significant) + " %"; }

std::string Change(double fraction) {
  std::string s = Percent(fraction);
  std::replace(s.begin(), s.end(), '.', ',');
  if (!s.empty() && s.back() == '%') s.insert(s.size() - 1, " ");
  return s;
}

std::string Date(const core::base::Time& t) {
  if (t.IsZero()) return "";
  char buf[core::base::kMaxTimeText];
  size_t n = core::base::FormatTimeTo(buf, t);
  if (n < 10) return "";
  // "YYYY-MM-DD…" → "DD.MM.YYYY"
  return std::string(buf + 8, 2) + "." + std::string(buf + 5, 2) + "." + std::string(buf, 4);
}

namespace {

// ---------------------------------------------------------------------------
// Small builders

Span plain(std::string s) { return Span{std::move(s), Span::kPlain, ""}; }
Span strong(std::string s, std::string cls = "") { return Span{std::move(s), Span::kStrong, std::move(cls)}; }
Span emph(std::string s, std::string cls = "") { return Span{std::move(s), Span::kEmphasis, std::move(cls)}; }
Span code(std::string s) { return Span{std::move(s), Span::kCode, ""}; }

Block heading(std::string s) {
  Block b;
  b.Type = Block::kHeading;
  b.Text = std::move(s);
  return b;
}

Block paragraph(Inline line, std::string cls = "") {
  Block b;
  b.Type = Block::kParagraph;
  b.Class = std::move(cls);
  b.Lines.push_back(std::move(line));
  return b;
}

Block list(std::vector<std::vector<Inline>> items, std::string cls = "", bool numbered = false) {
  Block b;
  b.Type = numbered ? Block::kNumbered : Block::kList;
  b.Class = std::move(cls);
  b.Items = std::move(items);
  return b;
}

Block tableBlock(Table t) {
  Block b;
  b.Type = Block::kTable;
  b.Class = t.Class;
  b.Grid = std::move(t);
  return b;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The provenance of a piece of content: the label's title, user input marked.
std::vector<Span> provenance(const core::provenance::Label& l) {
  if (l.empty()) return {};
  if (l == "KASUTAJA") return {plain(" "), strong("✎ " + core::provenance::Title(l), "kasutaja")};
  return {plain(" "), emph("(" + core::provenance::Title(l) + ")", "paritolu paritolu-" + core::provenance::Class(l))};
}

void append(Inline& line, std::vector<Span> spans) {
  for (auto& s : spans) line.push_back(std::move(s));
}

// A labelled line: "Label: text", nothing when the text is empty.
void labelled(std::vector<Inline>& lines, std::string label, std::string_view value) {
  std::string v = trimmed(value);
  if (v.empty()) return;
  lines.push_back({emph(std::move(label) + ":"), plain(" " + v)});
}

// The class of a severity word ("kõrge" → "raskus-korge").
std::string severityClass(std::string_view s) {
  if (s == "kõrge") return "raskus raskus-korge";
  if (s == "keskmine") return "raskus raskus-keskmine";
  if (s == "madal") return "raskus raskus-madal";
  return "raskus";
}

Span severity(std::string_view s) {
  std::string v = trimmed(s);
  return strong(v.empty() ? "raskusaste teadmata" : "raskusaste: " + v, severityClass(v));
}

// A difference in persons with its sign: "+1 234", "-56", "0".
std::string signedNum(double x) {
  std::string s = Num(x);
  if (x > 0 && s != "0") s = "+" + s;
  return s;
}

// A range of persons: "1 200–1 400", with a negative end "-5 000 … -1 000".
std::string range(double lo, double hi, bool sign = false) {
  std::string a = sign ? signedNum(lo) : Num(lo), b = sign ? signedNum(hi) : Num(hi);
  if (lo < 0 || hi < 0 || sign) return a + " … " + b;
  return a + "–" + b;
}

std::string scenarioName(std::string_view name) {
  std::string s = trimmed(name);
  return s.empty() ? "(nimetu stsenaarium)" : s;
}

std::string reasonWithout(const Analysis& a) {
  std::string s = trimmed(a.ResultErr);
  return s.empty() ? std::string(kNoProjection) : s;
}

Block noResult(const Analysis& a) { return paragraph({plain(reasonWithout(a))}, "pole-tulemust"); }

const scenario::ScenarioResult* baseline(const scenario::Result& r) {
  for (const auto& s : r.Scenarios)
    if (s.Kind == "baas") return &s;
  return nullptr;
}

// The inputs the figures come from: the result's when there is one.
const scenario::Inputs* resultInputs(const Analysis& a) { return a.Result ? &a.Result->Inputs : nullptr; }

// The chart block: the SVG when drawn, its description for Markdown; the
// chart's message (why there is none) as a paragraph otherwise.
template <class Chart>
Block chartBlock(const core::base::Result<Chart>& c, bool svg, std::string cls) {
  if (!c.ok()) return paragraph({plain(c.error().message)}, "pole-tulemust");
  Block b;
  b.Type = Block::kChart;
  b.Class = std::move(cls);
  b.Text = c->Description;
  if (svg) b.Svg = chart::ToSVG(*c);
  return b;
}

// ---------------------------------------------------------------------------
// Sections

Section hypothesisSection(const Analysis& a) {
  Section s{"hupotees", std::string(kHypothesis), {}};
  if (!trimmed(a.Idea).empty())
    s.Blocks.push_back(paragraph({strong("Esitatud idee:"), plain(" " + trimmed(a.Idea)), plain(" "),
                                  strong("✎ " + core::provenance::Title("KASUTAJA"), "kasutaja")},
                                 "idee"));
  std::string statement = trimmed(a.Hypothesis.Statement);
  s.Blocks.push_back(paragraph({strong("Hüpotees:"), statement.empty() ? emph("sõnastamata") : plain(" " + statement)},
                               "vaide"));

  std::vector<std::vector<Inline>> items;
  auto add = [&](const core::hypothesis::FieldKey& key, const core::hypothesis::Field* f) {
    std::string v = f ? trimmed(f->Text) : "";
    Inline line{strong(core::hypothesis::Title(key) + ":"), plain(" ")};
    if (v.empty()) line.push_back(emph("täitmata", "taitmata"));
    else line.push_back(plain(v));
    if (f) append(line, provenance(f->Label));
    items.push_back({std::move(line)});
  };
  const auto& order = core::hypothesis::FieldOrder();
  for (const auto& key : order) {
    auto it = a.Hypothesis.Fields.find(key);
    add(key, it == a.Hypothesis.Fields.end() ? nullptr : &it->second);
  }
  for (const auto& [key, f] : a.Hypothesis.Fields) {
    if (std::find(order.begin(), order.end(), key) == order.end()) add(key, &f);
  }
  s.Blocks.push_back(list(std::move(items), "valjad"));
  return s;
}

Section flawsSection(const Analysis& a) {
  Section s{"puudused", "Hüpoteesi puudused", {}};
  if (a.Flaws.empty()) {
    s.Blocks.push_back(paragraph({plain("Puudusi ei leitud.")}));
    return s;
  }
  std::vector<std::vector<Inline>> items;
  for (const auto& f : a.Flaws) {
    std::string title = trimmed(f.Title);
    Inline first{strong(title.empty() ? trimmed(f.Code) : title), plain(" — "), severity(f.Severity.value)};
    if (!f.Field.empty()) first.push_back(plain(" · väli: " + core::hypothesis::Title(f.Field)));
    std::vector<Inline> lines{std::move(first)};
    if (!trimmed(f.Detail).empty()) lines.push_back({plain(trimmed(f.Detail))});
    items.push_back(std::move(lines));
  }
  s.Blocks.push_back(list(std::move(items), "puudused"));
  return s;
}

Section questionsSection(const Analysis& a) {
  Section s{"kusimused", std::string(kQuestions), {}};
  std::vector<std::vector<Inline>> items;
  for (const auto& q : a.Questions) {
    Inline first{plain(trimmed(q.Text))};
    append(first, provenance(q.Label));
    std::vector<Inline> lines{std::move(first)};
    labelled(lines, "Miks küsida", q.Why);
    std::string answer = trimmed(q.Answer);
    if (answer.empty()) {
      lines.push_back({strong("Vastamata", "vastamata")});
    } else {
      lines.push_back({emph("Vastus:"), plain(" " + answer), plain(" "),
                       strong("✎ " + core::provenance::Title("KASUTAJA"), "kasutaja")});
    }
    items.push_back(std::move(lines));
  }
  s.Blocks.push_back(list(std::move(items), "kusimused", true));
  return s;
}

// The change of every scenario against the baseline in the last year.
Table diffTable(const scenario::Result& r) {
  Table t;
  t.Class = "muutus";
  t.Header = {"Stsenaarium", "Liik", "Katvus", "Aasta", "Muutus baasist", "Vahemik", "Muutus, %", "Määramatus"};
  t.Columns = {T, S, N, N, N, N, N, S};
  for (const auto& s : r.Scenarios) {
    bool base = s.Kind == "baas";
    t.Rows.push_back({{plain(scenarioName(s.Name))},
                      {plain(scenario::Title(s.Kind))},
                      {plain(Share(s.Coverage, 3))},
                      {plain(std::to_string(s.Diff.Year))},
                      {plain(base ? "—" : signedNum(s.Diff.Central))},
                      {plain(base ? "—" : range(s.Diff.Low, s.Diff.High, true))},
                      {plain(base ? "—" : Change(s.DiffPct))},
                      {plain(trimmed(s.Uncertainty))}});
  }
  return t;
}

Section scenariosSection(const Analysis& a, bool svg) {
  std::string indicator = trimmed(a.Indicator);
  Section s{"stsenaariumid", indicator.empty() ? std::string(kScenarios) : std::string(kScenarios) + " (" + indicator + ")",
            {}};
  if (!a.Result || a.Result->Scenarios.empty()) {
    s.Blocks.push_back(noResult(a));
    return s;
  }
  if (!trimmed(a.ResultErr).empty())
    s.Blocks.push_back(paragraph({emph("Märkus:"), plain(" " + trimmed(a.ResultErr))}, "markus"));
  s.Blocks.push_back(chartBlock(chart::Projection(a), svg, "joonis prognoos"));
  s.Blocks.push_back(heading("Prognoos aastate kaupa"));
  s.Blocks.push_back(tableBlock(YearTable(a)));
  s.Blocks.push_back(heading("Muutus baasstsenaariumi suhtes"));
  s.Blocks.push_back(paragraph({plain("Stsenaariumi keskmise väärtuse erinevus baasstsenaariumist prognoosi viimasel "
                                      "aastal; vahemik on erinevuse vähim ja suurim väärtus eelduste vahemike otstes.")}));
  s.Blocks.push_back(tableBlock(diffTable(*a.Result)));
  return s;
}

Section sensitivitySection(const Analysis& a, bool svg) {
  Section s{"tundlikkus", "Tundlikkus", {}};
  if (!a.Result) {
    s.Blocks.push_back(noResult(a));
    return s;
  }
  auto c = chart::Sensitivity(a);
  s.Blocks.push_back(chartBlock(c, svg, "joonis tundlikkus"));
  if (c.ok()) s.Blocks.push_back(tableBlock(SensitivityTable(a)));
  return s;
}

Section impactsSection(const Analysis& a) {
  Section s{"mojud", "Mõjud", {}};
  std::vector<core::impact::Category> order = core::impact::Categories();
  for (const auto& i : a.Impacts)
    if (std::find(order.begin(), order.end(), i.Category) == order.end()) order.push_back(i.Category);
  for (const auto& cat : order) {
    std::vector<std::vector<Inline>> items;
    for (const auto& i : a.Impacts) {
      if (i.Category != cat) continue;
      std::string dir = i.Direction == "+"   ? "positiivne"
                        : i.Direction == "-" ? "negatiivne"
                        : i.Direction == "?" ? "ebaselge"
                                             : trimmed(i.Direction);
      std::string what = i.Direct ? "otsene" : "kaudne";
      if (!dir.empty()) what += ", suund: " + dir;
      Inline first{strong(trimmed(i.Title)), plain(" (" + what + ")")};
      if (i.Quantified) {
        first.push_back(plain(" "));
        first.push_back(emph("arvutatud näitaja", "arvutatud"));
      }
      append(first, provenance(i.Label));
      std::vector<Inline> lines{std::move(first)};
      labelled(lines, "Alus", i.Basis);
      labelled(lines, "Määramatus", i.Uncertainty);
      labelled(lines, "Vaja andmeid", i.DataNeeded);
      items.push_back(std::move(lines));
    }
    if (items.empty()) continue;
    std::string title = cat.empty() ? "Liigitamata mõju" : core::impact::Title(cat);
    s.Blocks.push_back(heading(title));
    s.Blocks.push_back(list(std::move(items), "mojud"));
  }
  if (s.Blocks.empty()) s.Blocks.push_back(paragraph({plain("Mõjusid pole kirjeldatud.")}));
  return s;
}

Section partiesSection(const Analysis& a) {
  Section s{"osapooled", std::string(kParties), {}};
  std::vector<std::vector<Inline>> items, removed;
  for (const auto& p : a.Parties) {
    std::string name = trimmed(p.Name);
    if (name.empty()) name = "(nimetu osapool)";
    if (p.Removed) {
      std::vector<Inline> lines{{strong(name), plain(" — " + core::stakeholder::Title(p.Kind))}};
      labelled(lines, "Eemaldamise põhjus", p.Reason);
      removed.push_back(std::move(lines));
      continue;
    }
    Inline first{strong(name), plain(" — " + core::stakeholder::Title(p.Kind))};
    append(first, provenance(p.Label));
    std::vector<Inline> lines{std::move(first)};
    labelled(lines, "Mida muudatus puudutab", p.Change);
    labelled(lines, "Mõju", p.Impact);
    labelled(lines, "Seos muudatusega", p.Why);
    labelled(lines, "Mida küsida", p.Ask);
    labelled(lines, "Tugevus", p.Strength.value);
    items.push_back(std::move(lines));
  }
  if (items.empty()) s.Blocks.push_back(paragraph({plain("Osapooli pole.")}));
  else s.Blocks.push_back(list(std::move(items), "osapooled"));
  if (!removed.empty()) {
    s.Blocks.push_back(heading("Eemaldatud osapooled"));
    s.Blocks.push_back(list(std::move(removed), "eemaldatud"));
  }
  return s;
}

Section risksSection(const Analysis& a) {
  Section s{"riskid", std::string(kRisks), {}};
  std::vector<std::vector<Inline>> items;
  for (const auto& r : a.Risks) {
    Inline line{plain(trimmed(r.Text)), plain(" — "), severity(r.Severity)};
    if (!r.Type.empty()) line.push_back(plain(" · " + core::risk::Title(r.Type)));
    append(line, provenance(r.Label));
    items.push_back({std::move(line)});
  }
  if (items.empty()) s.Blocks.push_back(paragraph({plain("Riske pole kirjeldatud.")}));
  else s.Blocks.push_back(list(std::move(items), "riskid"));
  return s;
}

Section sourcesSection(const Analysis& a) {
  Section s{"allikad", "Allikad", {}};
  std::vector<std::vector<Inline>> items;
  for (const auto& m : a.Sources) {
    std::string name = trimmed(m.Name);
    Inline first{strong(name.empty() ? "(nimetu allikas)" : name)};
    if (!trimmed(m.ID).empty()) first.push_back(plain(" (" + trimmed(m.ID) + ")"));
    std::vector<Inline> lines{std::move(first)};
    labelled(lines, "Haldaja", m.Owner);
    labelled(lines, "Hõlmab", m.Coverage);
    labelled(lines, "Uuendatud", m.Updated);
    labelled(lines, "Kvaliteet", m.Quality);
    labelled(lines, "Litsents", m.Licence);
    labelled(lines, "Liik", m.Kind);
    if (!trimmed(m.URL).empty()) lines.push_back({emph("Aadress:"), plain(" "), code(trimmed(m.URL))});
    if (!trimmed(m.APIEndpoint).empty())
      lines.push_back({emph("Masinliides:"), plain(" "), code(trimmed(m.APIEndpoint))});
    items.push_back(std::move(lines));
  }
  if (items.empty()) s.Blocks.push_back(paragraph({plain("Allikaid pole.")}));
  else s.Blocks.push_back(list(std::move(items), "allikad"));
  return s;
}

Section modelCallsSection(const Analysis& a) {
  Section s{"keelemudel", "Keelemudeli kutsed", {}};
  if (a.ModelCalls.empty()) {
    s.Blocks.push_back(paragraph({plain("Keelemudelit ei kasutatud.")}));
    return s;
  }
  Table t;
  t.Class = "kutsed";
  t.Header = {"Eesmärk", "Pakkuja", "Mudel", "Viiba versioon", "Varulahenduse põhjus"};
  t.Columns = {T, T, T, T, T};
  for (const auto& m : a.ModelCalls) {
    std::string fallback = trimmed(m.FallbackReason);
    Inline purpose{plain(trimmed(m.Purpose))};
    if (m.Cached) purpose.push_back(emph(" (vahemälust)"));
    t.Rows.push_back({purpose,
                      {plain(trimmed(m.Provider))},
                      {plain(trimmed(m.Model))},
                      {plain(trimmed(m.PromptVersion))},
                      {fallback.empty() ? plain("—") : plain(fallback)}});
  }
  s.Blocks.push_back(tableBlock(std::move(t)));
  return s;
}

Section guardSection(const Analysis& a) {
  Section s{"sisendikontroll", "Sisendi kontroll", {}};
  if (a.Injection.empty()) {
    s.Blocks.push_back(paragraph({plain("Sisendi kontroll ei leidnud kasutaja tekstist juhiseid keelemudelile.")}));
    return s;
  }
  s.Blocks.push_back(paragraph({plain("Kasutaja tekstist leitud lõigud, mis võivad olla juhised keelemudelile:")}));
  std::vector<std::vector<Inline>> items;
  for (const auto& f : a.Injection)
    items.push_back({{strong(trimmed(f.Kind).empty() ? "(liik teadmata)" : trimmed(f.Kind) + ":"),
                      plain(" " + trimmed(f.Excerpt))}});
  s.Blocks.push_back(list(std::move(items), "leiud"));
  return s;
}

Section fingerprintSection(const Analysis& a) {
  Section s{"sormejalg", "Sõrmejälg", {}};
  std::string fp = Fingerprint(a);
  s.Blocks.push_back(paragraph({plain("Sõrmejälg (SHA-256): "), fp.empty() ? emph("ei saa arvutada") : code(fp)},
                               "sormejalg"));
  s.Blocks.push_back(paragraph({plain("Analüüsi JSON-kuju räsi: sama analüüs annab alati sama sõrmejälje, iga "
                                      "muudatus uue.")}));
  return s;
}

// One assumption's row of the assumptions table.
std::vector<Inline> assumptionRow(const scenario::Assumption& as, std::string fallback, std::string symbol,
                                  const std::string* scenario, bool unused) {
  std::string title = trimmed(as.Title);
  Inline name{plain(title.empty() ? std::move(fallback) : title)};
  if (scenario) name.push_back(emph(" — " + scenarioName(*scenario)));
  if (unused) name.push_back(emph(" (baasstsenaariumis ei rakendu)", "ei-rakendu"));
  Inline label;
  if (as.Label == "KASUTAJA") label.push_back(strong("✎ " + core::provenance::Title(as.Label), "kasutaja"));
  else label.push_back(plain(core::provenance::Title(as.Label)));
  return {name,
          {plain(std::move(symbol))},
          {plain(Share(as.Value) + " (" + Decimal(as.Value) + ")")},
          {plain(Share(as.Low()) + " … " + Share(as.High()))},
          {plain(trimmed(as.Unit))},
          {plain(trimmed(as.Basis))},
          label};
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables and the section the pages show on their own

Table YearTable(const Analysis& a) {
  Table t;
  t.Class = "aastad";
  t.Header = {"Stsenaarium", "Aasta", "Madal", "Keskmine", "Kõrge", "Muutus baasist"};
  t.Columns = {T, N, N, N, N, N};
  if (!a.Result) return t;
  const scenario::ScenarioResult* base = baseline(*a.Result);
  for (const auto& s : a.Result->Scenarios) {
    std::string name = scenarioName(s.Name);
    size_t k = 0;
    for (const auto& p : s.Series) {
      std::string change = "—";
      if (base && &s != base) {
        // The baseline's point of the same year; the series usually run in step.
        const scenario::RangePoint* b = nullptr;
        if (k < base->Series.size() && base->Series[k].Year == p.Year) b = &base->Series[k];
        else
          for (const auto& q : base->Series)
            if (q.Year == p.Year) b = &q;
        if (b) change = signedNum(p.Central - b->Central);
      }
      ++k;
      t.Rows.push_back({{plain(name)},
                        {plain(std::to_string(p.Year))},
                        {plain(Num(p.Low))},
                        {plain(Num(p.Central))},
                        {plain(Num(p.High))},
                        {plain(change)}});
    }
  }
  return t;
}

Table SensitivityTable(const Analysis& a) {
  Table t;
  t.Class = "tundlikkus";
  t.Header = {"Eeldus", "Madalas otsas", "Kõrges otsas", "Kõikumine"};
  t.Columns = {T, N, N, N};
  if (!a.Result) return t;
  const scenario::ScenarioResult* v = nullptr;
  for (const auto& s : a.Result->Scenarios)
    if (s.Kind == "sekkumine") {
      v = &s;
      break;
    }
  std::string year = v ? " aastal " + std::to_string(v->Diff.Year) : "";
  t.Caption = "Sekkumise erinevus baasstsenaariumist" + year +
              ", kui üks eeldus on oma vahemiku madalas või kõrges otsas ja teised keskväärtusel; suurim kõikumine eespool.";
  for (const auto& r : a.Result->Sensitivity) {
    std::string title = trimmed(r.Title);
    t.Rows.push_back({{plain(title.empty() ? trimmed(r.Key) : title)},
                      {plain(signedNum(r.Low))},
                      {plain(signedNum(r.High))},
                      {plain(Num(r.Swing))}});
  }
  return t;
}

Table AssumptionsTable(const Analysis& a) {
  Table t;
  t.Class = "eeldused";
  t.Header = {"Eeldus", "Sümbol", "Väärtus", "Vahemik", "Ühik", "Alus", "Päritolu"};
  t.Columns = {T, S, N, N, S, T, S};
  const scenario::Inputs* in = resultInputs(a);
  const scenario::Assumption& prev = in ? in->Prevalence : a.Prevalence;
  const scenario::Assumption& trend = in ? in->Trend : a.Trend;
  const std::vector<scenario::Scenario>& scenarios = in ? in->Scenarios : a.Scenarios;
  t.Rows.push_back(assumptionRow(prev, "Levimus", "p", nullptr, false));
  t.Rows.push_back(assumptionRow(trend, "Levimuse muutus aastas", "d", nullptr, false));
  for (const auto& s : scenarios) {
    bool base = s.Kind == "baas";
    t.Rows.push_back(assumptionRow(s.Effect, "Mõju", "e", &s.Name, base));
    t.Rows.push_back(assumptionRow(s.Compliance, "Järgimine", "k", &s.Name, base));
  }
  return t;
}

Section HowComputed(const Analysis& a) {
  Section s{"kuidas-arvutati", "Kuidas arvutati", {}};
  const scenario::Result* r = a.Result ? &*a.Result : nullptr;
  std::string formula = r && !trimmed(r->Formula).empty() ? trimmed(r->Formula) : std::string(kFormula);
  Inline intro{plain("Prognoosi arvutab deterministlik mudel")};
  if (r && !trimmed(r->ModelID).empty()) {
    intro.push_back(plain(" "));
    intro.push_back(code(trimmed(r->ModelID)));
  }
  intro.push_back(plain(" ilma keelemudelita: sama sisend annab alati sama tulemuse. Iga stsenaariumi ja aasta kohta "
                        "arvutatakse, mitu inimest näitaja loeb:"));
  s.Blocks.push_back(paragraph(std::move(intro)));
  s.Blocks.push_back(paragraph({strong(formula)}, "valem"));
  s.Blocks.push_back(paragraph(
      {plain("Sõnades: näitaja arv aastal t on sihtrühma rahvastik, korrutatud levimusega, levimuse aastase muutusega "
             "t korda ning osaga, mis jääb alles, kui stsenaarium mõjub neile, kelleni see jõuab ja kes seda "
             "järgivad.")}));
  std::vector<std::vector<Inline>> symbols;
  auto sym = [&](std::string k, std::string v) { symbols.push_back({{strong(std::move(k)), plain(" — " + v)}}); };
  sym("A(t)", "näitaja arv aastal t (inimesi)");
  sym("P(t)", "sihtrühma prognoositud rahvastik aastal t");
  sym("t", "aastaid baasaastast (baasaastal t = 0)");
  sym("p", "levimus: sihtrühma osakaal, keda näitaja loeb");
  sym("d", "levimuse suhteline muutus aastas");
  sym("e", "stsenaariumi mõju: suhteline vähenemine nende seas, kelleni see jõuab ja kes järgivad (baasstsenaariumis 0)");
  sym("k", "järgimine: osakaal neist, kelleni stsenaarium jõuab, kes seda järgivad");
  sym("c", "katvus: sihtrühma osakaal, kelleni stsenaarium jõuab (baasstsenaariumis 0)");
  s.Blocks.push_back(list(std::move(symbols), "sumbolid"));
  if (r) {
    s.Blocks.push_back(paragraph(
        {plain("P(t) on sihtrühma rahvastiku viimase kuni kümne aasta vähimruutude sirge, nihutatud läbima "
               "baasaasta väärtust ja mitte kunagi alla nulli. Baasaasta " +
               std::to_string(r->BaseYear) + ": " + Num(r->BasePop) + " inimest; rahvastiku trend " +
               (r->Trend > 0 ? "+" : "") + Decimal(r->Trend) + " inimest aastas.")}));
  }
  s.Blocks.push_back(paragraph(
      {plain("Keskmine väärtus arvutatakse eelduste keskväärtustega. Madal ja kõrge väärtus on vähim ja suurim "
             "tulemus 16 kombinatsiooni üle, milles p, d, e ja k on igaüks oma vahemiku madalas või kõrges otsas. "
             "Vahemiku otsad on keskväärtus miinus ja pluss poollaius, piiratud eelduse lubatud piiridega. Mõju "
             "kehtib täielikult baasaastast alates.")}));
  s.Blocks.push_back(heading("Eeldused"));
  if (!r) s.Blocks.push_back(paragraph({plain("Analüüsi eeldused; prognoosi nendega ei arvutatud.")}));
  s.Blocks.push_back(tableBlock(AssumptionsTable(a)));

  s.Blocks.push_back(heading("Näidisarvutus"));
  auto w = Worked(a);
  if (!w) {
    s.Blocks.push_back(r ? paragraph({plain("Näidisarvutust ei saa koostada: tulemuses puudub stsenaariumi rida või selle "
                                            "sisend.")},
                                     "pole-tulemust")
                         : noResult(a));
    return s;
  }
  std::string y = std::to_string(w->Year), t = std::to_string(w->T);
  constexpr int kDigits = 10;
  s.Blocks.push_back(paragraph({plain("Stsenaarium "), strong(scenarioName(w->ScenarioName)),
                                plain(", aasta " + y + " (t = " + t + "):")}));
  std::vector<std::vector<Inline>> values;
  auto val = [&](std::string k, std::string v) { values.push_back({{strong(std::move(k)), plain(" = " + v)}}); };
  val("P(" + y + ")", Decimal(w->Population, kDigits));
  val("p", Decimal(w->Prevalence, kDigits));
  val("d", Decimal(w->Trend, kDigits));
  val("e", Decimal(w->Effect, kDigits));
  val("k", Decimal(w->Compliance, kDigits));
  val("c", Decimal(w->Coverage, kDigits));
  s.Blocks.push_back(list(std::move(values), "sisend"));
  std::string P = Decimal(w->Population, kDigits), p = Decimal(w->Prevalence, kDigits),
              d = Decimal(w->Trend, kDigits), e = Decimal(w->Effect, kDigits), k = Decimal(w->Compliance, kDigits),
              c = Decimal(w->Coverage, kDigits);
  Block calc;
  calc.Type = Block::kParagraph;
  calc.Class = "arvutus";
  calc.Lines.push_back({plain("A(" + y + ") = P(" + y + ") · p · (1 + d)^" + t + " · (1 − e · k · c)")});
  calc.Lines.push_back({plain("= " + P + " · " + p + " · (1 + " + d + ")^" + t + " · (1 − " + e + " · " + k + " · " +
                              c + ")")});
  calc.Lines.push_back({plain("= " + P + " · " + p + " · " + Decimal(w->Growth, kDigits) + " · " +
                              Decimal(w->Remains, kDigits))});
  calc.Lines.push_back({plain("= " + Decimal(w->Value, kDigits) + " ≈ "), strong(Num(w->Value))});
  s.Blocks.push_back(std::move(calc));
  bool same = std::fabs(w->Value - w->Central) <= 1e-9 * std::max(1.0, std::fabs(w->Central));
  if (same) {
    s.Blocks.push_back(paragraph({plain("Sama arv on tulemuses stsenaariumi keskmine väärtus aastal " + y + ": " +
                                        Num(w->Central) + ".")},
                                 "kontroll"));
  } else {
    s.Blocks.push_back(paragraph({plain("Tulemuses on stsenaariumi keskmine väärtus aastal " + y + " " +
                                        Num(w->Central) +
                                        "; see erineb arvutatust, sest tulemus on arvutatud teiste sisenditega.")},
                                 "kontroll erineb"));
  }
  return s;
}

Content Build(const Analysis& a, bool svg) {
  Content c;
  c.Title = trimmed(a.Title);
  if (c.Title.empty()) c.Title = "Analüüs";
  if (!a.Notice.empty()) c.Front.push_back(paragraph({plain(std::string(kNoticeMark) + a.Notice)}, "teade"));
  Inline meta;
  if (a.Result && !a.Result->ComputedAt.IsZero()) {
    if (std::string d = Date(a.Result->ComputedAt); !d.empty()) meta.push_back(strong("Arvutatud " + d));
  } else if (std::string d = Date(a.UpdatedAt); !d.empty()) {
    meta.push_back(strong("Muudetud " + d));
  }
  if (a.Seeded) {
    if (!meta.empty()) meta.push_back(plain(" · "));
    meta.push_back(plain("näidisanalüüs"));
  }
  if (a.Restored != 0) {
    if (!meta.empty()) meta.push_back(plain(" · "));
    meta.push_back(plain("taastatud salvestatud seisust nr " + std::to_string(a.Restored)));
  }
  if (!meta.empty()) c.Front.push_back(paragraph(std::move(meta), "kuupaev"));

  c.Sections.push_back(hypothesisSection(a));
  c.Sections.push_back(flawsSection(a));
  if (!a.Questions.empty()) c.Sections.push_back(questionsSection(a));
  c.Sections.push_back(scenariosSection(a, svg));
  c.Sections.push_back(sensitivitySection(a, svg));
  c.Sections.push_back(HowComputed(a));
  c.Sections.push_back(impactsSection(a));
  c.Sections.push_back(partiesSection(a));
  c.Sections.push_back(risksSection(a));
  c.Sections.push_back(sourcesSection(a));
  c.Sections.push_back(modelCallsSection(a));
  c.Sections.push_back(guardSection(a));
  c.Sections.push_back(fingerprintSection(a));
  return c;
}

}  // namespace internal
}  // namespace report::document
