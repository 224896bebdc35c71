// The document's content: every section as blocks of plain text runs, tables
// and charts, from which markdown.cc and html.cc write their formats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
// Short aliases for the column kinds, so the `Columns` lists below line up with their `Header`
// lists: `T` is text, `N` is number, `S` is short.
constexpr auto T = internal::Column::kText, N = internal::Column::kNumber, S = internal::Column::kShort;

// The model's formula as the projection stores it in every result.
constexpr std::string_view kFormula = "A(t) = P(t) · p · (1+d)^t · (1 − e · k · c)";

}  // namespace

// Picks the first scenario that is not the baseline, or the front one if every scenario is "baas".
// It takes that scenario's last series point and its input scenario, matched by ID. It then
// recomputes the formula for that year from the inputs, so the report can show the arithmetic next
// to the stored central value. Returns nullopt when the result, series, input or year difference
// is missing or unusable.
std::optional<WorkedYear> Worked(const Analysis& a) {
  if (!a.Result || a.Result->Scenarios.empty()) return std::nullopt;
  const scenario::Result& r = *a.Result;
  // The front scenario is the default. A baseline-only result therefore still yields a worked
  // year, with effect 0.
  const scenario::ScenarioResult* sr = &r.Scenarios.front();
  for (const auto& s : r.Scenarios) {
    if (s.Kind != "baas") {
      sr = &s;
      break;
    }
  }
  // With no series point there is no year to work through.
  if (sr->Series.empty()) return std::nullopt;
  const scenario::Scenario* in = nullptr;
  // The input is looked up by ID rather than by position, because `Inputs.Scenarios` and
  // `Scenarios` need not share an order.
  for (const auto& s : r.Inputs.Scenarios) {
    if (s.ID == sr->ID) {
      in = &s;
      break;
    }
  }
  if (!in) return std::nullopt;
  const scenario::RangePoint& end = sr->Series.back();
  const scenario::RangePoint* pop = nullptr;
  // The loop does not break, so if the projection repeats a year, the last matching point wins.
  for (const auto& p : r.Projection) {
    if (p.Year == end.Year) pop = &p;
  }

  WorkedYear w;
  w.ScenarioID = sr->ID;
  w.ScenarioName = sr->Name;
  w.Year = end.Year;
  // `__builtin_sub_overflow` returns true when the subtraction overflows `w.T`'s type, and the
  // worked year is abandoned. For example, end year 2030 with base year 2024 gives T = 6.
  if (__builtin_sub_overflow(end.Year, r.BaseYear, &w.T)) return std::nullopt;
  // Without the year in the projection, the population line through the base
  // point with the result's slope, as the model draws it.
  w.Population = pop ? pop->Central : std::max(0.0, r.BasePop + r.Trend * static_cast<double>(w.T));
  w.Prevalence = r.Inputs.Prevalence.Value;
  w.Trend = r.Inputs.Trend.Value;
  // A baseline scenario gets effect 0 whatever its input says, matching the model's rule that the
  // baseline changes nothing.
  w.Effect = in->Kind == "baas" ? 0 : in->Effect.Value;
  w.Compliance = in->Compliance.Value;
  w.Coverage = sr->Coverage;
  // The model's order of operations: ((P · p) · (1+d)^t) · (1 − (e · k) · c).
  w.Growth = std::pow(1 + w.Trend, static_cast<double>(w.T));
  // For example, e = 0.3, k = 0.5 and c = 0.4 give 1 − 0.15 · 0.4 = 0.94 of the count remaining.
  w.Remains = 1 - (w.Effect * w.Compliance) * w.Coverage;
  w.Value = ((w.Population * w.Prevalence) * w.Growth) * w.Remains;
  // The stored central value is kept beside the recomputed `Value` so that `appendWorked` can
  // compare them.
  w.Central = end.Central;
  return w;
}

namespace internal {

// ---------------------------------------------------------------------------
// Texts and numbers

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at p (n bytes
// left) when Clean keeps it as it is; 0 for anything Clean changes or drops
// (invalid bytes, C1 controls, U+FFFE, U+FFFF, bidirectional controls).
inline size_t keptSequence(const unsigned char* p, size_t n) {
  // True when byte k exists within the n bytes left and has the continuation form 10xxxxxx.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  unsigned char b = p[0];
  // Continuation bytes met as a lead (0x80–0xBF) and the overlong leads 0xC0 and 0xC1 are refused.
  // The caller handles ASCII itself.
  if (b < 0xC2) return 0;
  // Two-byte form. A lead of 0xC2 with a second byte below 0xA0 encodes U+0080–U+009F, the C1
  // controls, so it is refused and `CleanTo` drops it.
  if (b < 0xE0) return cont(1) && (b != 0xC2 || p[1] >= 0xA0) ? 2 : 0;
  if (b < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char b1 = p[1], b2 = p[2];
    if (b == 0xE0 && b1 < 0xA0) return 0;                           // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;                          // surrogate
    // Rebuilds the three-byte code point from its payload bits to ask whether it is a
    // bidirectional control.
    if (text::IsBidiControl(char32_t(b & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | char32_t(b2 & 0x3F))) return 0;
    if (b == 0xEF && b1 == 0xBF && b2 >= 0xBE) return 0;                // U+FFFE, U+FFFF
    return 3;
  }
  // Four-byte leads run from 0xF0 to 0xF4. Anything higher would exceed U+10FFFF.
  if (b < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Leads 0xF5–0xFF never start valid UTF-8.
  return 0;
}

}  // namespace

// Appends s to out in a normalised form. CR LF and a lone CR become LF, tab becomes a space, other
// C0 controls, DEL and C1 controls are dropped, and invalid or unwanted sequences become U+FFFD.
// Any ASCII character the caller's `Escapes` table maps is replaced by its string. Untouched
// stretches are copied in bulk rather than byte by byte.
void CleanTo(std::string& out, std::string_view s, const Escapes& e) {
  auto ascii = [&](char c) {
    // `Replace` is indexed by byte value. A null entry keeps the character as it is.
    if (const char* r = e.Replace[static_cast<unsigned char>(c)]) out += r;
    else out += c;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // where the bytes kept as they are began
  for (size_t i = 0; i < n;) {
    // Printable ASCII without an escape and valid sequences kept as they are
    // go out in one piece at the next byte that needs work.
    unsigned char b = p[i];
    // The fast path applies to printable ASCII with no escape entry. Controls and escaped
    // characters fall through to the slow path below.
    if (b < 0x80) {
      if (b >= 0x20 && b < 0x7F && !e.Replace[b]) {
        ++i;
        continue;
      }
    } else if (size_t len = keptSequence(p + i, n - i)) {
      i += len;
      continue;
    }
    // Flushes the pending run before handling the byte that needs work, so output order matches
    // input order.
    out.append(s.data() + run, i - run);
    if (b < 0x80) {
      ++i;
      // A CR followed by LF is consumed as one newline. The newline still goes through `ascii`, so
      // an escape table can rewrite it too.
      if (b == '\r') {
        if (i < n && s[i] == '\n') ++i;
        ascii('\n');
      } else if (b == '\n') {
        ascii('\n');
      } else if (b == '\t') {
        ascii(' ');
      } else if (b >= 0x20 && b < 0x7F) {
        // Only printable ASCII that has an escape entry reaches this branch.
        ascii(static_cast<char>(b));
      }  // other C0 controls and DEL are dropped
    } else {
      size_t at = i;
      // `Decode` advances i past the sequence. `at` keeps its start so that an accepted character
      // is copied as its original bytes.
      char32_t c = text::Decode(s, i);
      // C1 controls decode normally but were refused by `keptSequence`, so they are dropped here.
      if (c >= 0x80 && c <= 0x9F) {
        // C1 controls are dropped
      } else if (c == text::kReplacement || c == 0xFFFE || c == 0xFFFF || text::IsBidiControl(c)) {
        // The three bytes are the UTF-8 encoding of U+FFFD, used in place of undecodable input,
        // noncharacters and bidirectional controls.
        out += "\xEF\xBF\xBD";
      } else {
        // Any other character `keptSequence` refused but `Decode` accepted is copied unchanged.
        out.append(s.data() + at, i - at);
      }
    }
    // The next kept run starts after the bytes just handled.
    run = i;
  }
  // Flushes whatever kept run remains at the end of the input.
  out.append(s.data() + run, n - run);
}

std::string Clean(std::string_view s) {
  std::string out;
  // Reserves the input's size, since cleaning mostly keeps bytes one for one.
  out.reserve(s.size());
  CleanTo(out, s, Escapes{});
  return out;
}

// Formats x with about `significant` significant digits, keeping at most 12 fraction digits and
// dropping trailing zeros. It uses a comma as the decimal separator and formats the whole part
// with `Num`.
std::string Decimal(double x, int significant) {
  // NaN and infinities are left to `Num`.
  if (!std::isfinite(x)) return Num(x);
  int fraction = 0;
  if (x != 0) {
    // For example, x = 0.0123: log10 ≈ −1.91, magnitude −2, and with significant 3 the fraction is
    // 3 − 1 + 2 = 4 digits, giving "0.0123". For x = 1234 the fraction clamps to 0.
    int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(x))));
    fraction = std::clamp(significant - 1 - magnitude, 0, 12);
  }
  // When no fraction digits are wanted, the number goes straight to `Num`, so large values keep
  // its grouping.
  if (fraction == 0) return x == 0 ? "0" : Num(x);
  char buf[400];
  // 400 bytes hold any finite double printed with `%f` plus up to 12 fraction digits.
  std::snprintf(buf, sizeof buf, "%.*f", fraction, x);
  std::string s = buf;
  size_t dot = s.find('.');
  // For example, "2.5000" leaves the digits "5".
  std::string digits = s.substr(dot + 1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // The whole part is below 10^significant here, so it reads back exactly.
  std::string whole = Num(std::strtod(s.substr(0, dot).c_str(), nullptr));
  // When the 12-digit cap rounds every fraction digit away, for example x = −1e-14, the whole part
  // reads back as negative zero. That case is returned as "0".
  if (digits.empty()) return whole == "-0" ? "0" : whole;
  // For example, 1.25 gives `Num(1)` + "," + "25".
  return whole + "," + digits;
}

// For example, 0.125 becomes 12.5 and is written "12,5 %".
std::string Share(double fraction, int significant) { return Decimal(fraction * 100, significant) + " %"; }

// Converts `Percent`'s output to the local form: dots become commas and a space goes before a
// trailing percent sign.
std::string Change(double fraction) {
  std::string s = Percent(fraction);
  std::replace(s.begin(), s.end(), '.', ',');
  if (!s.empty() && s.back() == '%') s.insert(s.size() - 1, " ");
  return s;
}

std::string Date(const core::base::Time& t) {
  // A zero time has no date to show.
  if (t.IsZero()) return "";
  char buf[core::base::kMaxTimeText];
  size_t n = core::base::FormatTimeTo(buf, t);
  // The formatted time must contain at least "YYYY-MM-DD" for the slices below to be in range.
  if (n < 10) return "";
  // "YYYY-MM-DD…" → "DD.MM.YYYY"
  return std::string(buf + 8, 2) + "." + std::string(buf + 5, 2) + "." + std::string(buf, 4);
}

namespace {

// ---------------------------------------------------------------------------
// Small builders

Span plain(std::string s) { return Span{std::move(s), Span::kPlain, {}, {}}; }
Span strong(std::string s, std::string_view cls = {}) { return Span{std::move(s), Span::kStrong, cls, {}}; }
Span emph(std::string s, std::string_view cls = {}) { return Span{std::move(s), Span::kEmphasis, cls, {}}; }
Span code(std::string s) { return Span{std::move(s), Span::kCode, {}, {}}; }
// A run that refers to text that outlives the content: the analysis's own or a literal.
Span ref(std::string_view s, Span::Style k = Span::kPlain) { return Span{{}, k, {}, s.data() ? s : ""}; }

// The text without white space around it, as a view into it. Texts that
// begin and end with a visible ASCII character (most do) are not scanned.
std::string_view trim(std::string_view s) {
  // A visible character here is printable ASCII other than space.
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  // When the last byte is not visible ASCII, the whole text goes through the general Unicode trim.
  if (s.empty() || !visible(s.back())) return text::TrimSpace(s);
  // A visible ASCII byte ends the last character, which is no space: only
  // the front needs trimming.
  size_t start = 0;
  // Decodes each leading non-visible character and stops at the first one that is not white space.
  // `start` advances by the decoded length, so multibyte spaces are skipped whole.
  while (start < s.size() && !visible(s[start])) {
    size_t j = start;
    if (!text::IsSpace(text::Decode(s, j))) break;
    start = j;
  }
  return s.substr(start);
}

// A line of runs, moved in (a braced list would copy them).
template <class... S>
Inline runs(S&&... s) {
  Inline l;
  // Reserves exactly one slot per run passed in.
  l.reserve(sizeof...(s));
  (l.push_back(std::forward<S>(s)), ...);
  return l;
}

// Lines of an item, moved in.
template <class... L>
std::vector<Inline> item(L&&... l) {
  std::vector<Inline> v;
  // The six extra slots leave room for the `labelled` and similar lines that callers append to an
  // item after building it.
  v.reserve(sizeof...(l) + 6);
  (v.push_back(std::forward<L>(l)), ...);
  return v;
}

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
  // The class is copied before the table is moved into `Grid`; reading `t.Class` after the move
  // would not be reliable.
  b.Class = t.Class;
  b.Grid = std::move(t);
  return b;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

constexpr std::string_view kUser = "✎ Kasutaja sisestus";

// The HTML class of a provenance label's title.
std::string_view provenanceClass(const core::provenance::Label& l) {
  // Exact matches of the label against known provenance labels, searched linearly. Any other label
  // gets the "other" class.
  static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"FAKT", "paritolu paritolu-fact"},         {"EELDUS", "paritolu paritolu-assumption"},
      {"REEGEL", "paritolu paritolu-rule"},       {"AI-SÜNTEES", "paritolu paritolu-ai"},
      {"POLE ANDMEID", "paritolu paritolu-nodata"}, {"MUDELIHINNANG", "paritolu paritolu-model"}};
  for (const auto& [label, cls] : kClasses)
    if (l == label) return cls;
  return "paritolu paritolu-other";
}

// The provenance of a piece of content: the label's title, user input marked.
void provenance(Inline& line, const core::provenance::Label& l) {
  // Content without a label gets no provenance mark.
  if (l.empty()) return;
  line.push_back(ref(" "));
  // User input is marked with the pencil marker, not with the label's title.
  if (l == "KASUTAJA") line.push_back(Span{{}, Span::kStrong, "kasutaja", kUser});
  else line.push_back(emph("(" + core::provenance::Title(l) + ")", provenanceClass(l)));
}

// A labelled line: "Label: text", nothing when the text is empty.
void labelled(std::vector<Inline>& lines, std::string_view label, std::string_view value) {
  // The value is trimmed, and a blank value adds no line, so optional fields leave no empty
  // "Label:" rows.
  std::string_view v = trim(value);
  if (v.empty()) return;
  lines.push_back(runs(ref(label, Span::kEmphasis), ref(" "), ref(v)));
}

// The class of a severity word ("kõrge" → "raskus-korge").
std::string_view severityClass(std::string_view s) {
  // Only the exact words are recognised. `severity` trims before calling, and other words keep the
  // plain base class.
  if (s == "kõrge") return "raskus raskus-korge";
  if (s == "keskmine") return "raskus raskus-keskmine";
  if (s == "madal") return "raskus raskus-madal";
  return "raskus";
}

Span severity(std::string_view s) {
  std::string v = trimmed(s);
  // A blank severity reads "raskusaste teadmata" rather than an empty value.
  return strong(v.empty() ? "raskusaste teadmata" : "raskusaste: " + v, severityClass(v));
}

// A difference in persons with its sign: "+1 234", "-56", "0".
std::string signedNum(double x) {
  std::string s = Num(x);
  // The sign is added only when `Num` shows something other than "0", so a tiny positive value
  // that formats as zero stays unsigned.
  if (x > 0 && s != "0") s = "+" + s;
  return s;
}

// A range of persons: "1 200–1 400", with a negative end "-5 000 … -1 000".
std::string range(double lo, double hi, bool sign = false) {
  std::string a = sign ? signedNum(lo) : Num(lo), b = sign ? signedNum(hi) : Num(hi);
  // The en-dash form is used only for unsigned ranges with both ends non-negative. Otherwise the
  // ends are separated by " … " so a minus sign never sits next to the dash.
  if (lo < 0 || hi < 0 || sign) return a + " … " + b;
  return a + "–" + b;
}

std::string_view scenarioName(std::string_view name) {
  std::string_view s = trim(name);
  // Blank names get a visible placeholder so table rows and headings never go empty.
  return s.empty() ? "(nimetu stsenaarium)" : s;
}

std::string reasonWithout(const Analysis& a) {
  std::string s = trimmed(a.ResultErr);
  // The analysis's error text is preferred. `kNoProjection` covers a missing result with no stated
  // reason.
  return s.empty() ? std::string(kNoProjection) : s;
}

// Shares the "pole-tulemust" class with failed charts, so both render alike.
Block noResult(const Analysis& a) { return paragraph({plain(reasonWithout(a))}, "pole-tulemust"); }

const scenario::ScenarioResult* baseline(const scenario::Result& r) {
  // Returns the first baseline scenario, or null when the result has none.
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
  // A chart that could not be built becomes a paragraph with its error message in place of the
  // chart.
  if (!c.ok()) return paragraph({plain(c.error().message)}, "pole-tulemust");
  Block b;
  b.Type = Block::kChart;
  b.Class = std::move(cls);
  b.Text = c->Description;
  // The SVG is drawn only when requested. `Text` always carries the description for formats
  // without images.
  if (svg) b.Svg = chart::ToSVG(*c);
  return b;
}

// ---------------------------------------------------------------------------
// Sections

Section hypothesisSection(const Analysis& a) {
  // A section is its anchor ID, its title and its blocks.
  Section s{"hupotees", std::string(kHypothesis), {}};
  // The idea is shown only when it has text after trimming, and it is marked as user input.
  if (!trim(a.Idea).empty())
    s.Blocks.push_back(paragraph(runs(ref("Esitatud idee:", Span::kStrong), ref(" "), ref(trim(a.Idea)), ref(" "),
                                      Span{{}, Span::kStrong, "kasutaja", kUser}),
                                 "idee"));
  std::string statement = trimmed(a.Hypothesis.Statement);
  // A blank statement shows the emphasised word "sõnastamata". Otherwise the statement follows
  // after a space.
  s.Blocks.push_back(paragraph({strong("Hüpotees:"), statement.empty() ? emph("sõnastamata") : plain(" " + statement)},
                               "vaide"));

  std::vector<std::vector<Inline>> items;
  // One list item per field: its title, its trimmed text or "täitmata", and its provenance when
  // the field exists.
  auto add = [&](const core::hypothesis::FieldKey& key, const core::hypothesis::Field* f) {
    std::string_view v = f ? trim(f->Text) : "";
    Inline line = runs(strong(core::hypothesis::Title(key) + ":"), ref(" "));
    if (v.empty()) line.push_back(Span{{}, Span::kEmphasis, "taitmata", "täitmata"});
    else line.push_back(ref(v));
    if (f) provenance(line, f->Label);
    items.push_back(item(std::move(line)));
  };
  // Fields in `FieldOrder` come first, including absent ones shown as unfilled. Keys outside that
  // order are added afterwards in the map's iteration order.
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
  // With no flaws, the section is a single sentence instead of an empty list.
  if (a.Flaws.empty()) {
    s.Blocks.push_back(paragraph({plain("Puudusi ei leitud.")}));
    return s;
  }
  std::vector<std::vector<Inline>> items;
  for (const auto& f : a.Flaws) {
    std::string_view title = trim(f.Title);
    // A flaw without a title is shown by its code.
    Inline first = runs(ref(title.empty() ? trim(f.Code) : title, Span::kStrong), ref(" — "), severity(f.Severity.value));
    // The field's title is appended only when the flaw names a field.
    if (!f.Field.empty()) first.push_back(plain(" · väli: " + core::hypothesis::Title(f.Field)));
    std::vector<Inline> lines = item(std::move(first));
    if (!trim(f.Detail).empty()) lines.push_back(runs(ref(trim(f.Detail))));
    items.push_back(std::move(lines));
  }
  s.Blocks.push_back(list(std::move(items), "puudused"));
  return s;
}

Section questionsSection(const Analysis& a) {
  Section s{"kusimused", std::string(kQuestions), {}};
  std::vector<std::vector<Inline>> items;
  // Each question becomes a numbered item with its provenance, its reason and either the user's
  // answer or an unanswered mark.
  for (const auto& q : a.Questions) {
    Inline first = runs(ref(trim(q.Text)));
    provenance(first, q.Label);
    std::vector<Inline> lines = item(std::move(first));
    labelled(lines, "Miks küsida:", q.Why);
    std::string_view answer = trim(q.Answer);
    if (answer.empty()) {
      lines.push_back(runs(Span{{}, Span::kStrong, "vastamata", "Vastamata"}));
    } else {
      lines.push_back(runs(ref("Vastus:", Span::kEmphasis), ref(" "), ref(answer), ref(" "),
                           Span{{}, Span::kStrong, "kasutaja", kUser}));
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
    // Baseline rows show "—" in the three difference columns, since a baseline has no difference
    // from itself.
    bool base = s.Kind == "baas";
    t.Rows.push_back({{plain(std::string(scenarioName(s.Name)))},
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
  // The indicator, when given, is appended to the section title in parentheses.
  Section s{"stsenaariumid", indicator.empty() ? std::string(kScenarios) : std::string(kScenarios) + " (" + indicator + ")",
            {}};
  // Without a result or with no scenarios, the section holds only the reason there is no
  // projection.
  if (!a.Result || a.Result->Scenarios.empty()) {
    s.Blocks.push_back(noResult(a));
    return s;
  }
  // An error text alongside a result is shown as a note above the figures.
  if (!trimmed(a.ResultErr).empty())
    s.Blocks.push_back(paragraph({emph("Märkus:"), plain(" " + trimmed(a.ResultErr))}, "markus"));
  // The order is chart, then per-year table, then the explanation and table of differences from
  // the baseline.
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
  // Without a result there is nothing to vary, so only the reason is shown.
  if (!a.Result) {
    s.Blocks.push_back(noResult(a));
    return s;
  }
  auto c = chart::Sensitivity(a);
  s.Blocks.push_back(chartBlock(c, svg, "joonis tundlikkus"));
  // The table is added only when the chart succeeded, so a failed chart shows its message alone.
  if (c.ok()) s.Blocks.push_back(tableBlock(SensitivityTable(a)));
  return s;
}

Section impactsSection(const Analysis& a) {
  Section s{"mojud", "Mõjud", {}};
  // Known categories keep their fixed order. Categories found only in the impacts are appended in
  // first-seen order, so no impact is lost.
  std::vector<core::impact::Category> order = core::impact::Categories();
  for (const auto& i : a.Impacts)
    if (std::find(order.begin(), order.end(), i.Category) == order.end()) order.push_back(i.Category);
  // Each category rescans all impacts, grouping them under a heading per category.
  for (const auto& cat : order) {
    std::vector<std::vector<Inline>> items;
    for (const auto& i : a.Impacts) {
      if (i.Category != cat) continue;
      // The symbols +, − and ? are spelled out. Any other direction is shown trimmed as written.
      std::string dir = i.Direction == "+"   ? "positiivne"
                        : i.Direction == "-" ? "negatiivne"
                        : i.Direction == "?" ? "ebaselge"
                                             : trimmed(i.Direction);
      std::string what = i.Direct ? "otsene" : "kaudne";
      if (!dir.empty()) what += ", suund: " + dir;
      Inline first = runs(ref(trim(i.Title), Span::kStrong), plain(" (" + what + ")"));
      if (i.Quantified) {
        first.push_back(ref(" "));
        first.push_back(Span{{}, Span::kEmphasis, "arvutatud", "arvutatud näitaja"});
      }
      provenance(first, i.Label);
      std::vector<Inline> lines = item(std::move(first));
      labelled(lines, "Alus:", i.Basis);
      labelled(lines, "Määramatus:", i.Uncertainty);
      labelled(lines, "Vaja andmeid:", i.DataNeeded);
      items.push_back(std::move(lines));
    }
    // Categories with no impacts get no heading.
    if (items.empty()) continue;
    // An impact with an empty category is grouped under "Liigitamata mõju".
    std::string title = cat.empty() ? "Liigitamata mõju" : core::impact::Title(cat);
    s.Blocks.push_back(heading(title));
    s.Blocks.push_back(list(std::move(items), "mojud"));
  }
  // Blocks stay empty only when there are no impacts at all.
  if (s.Blocks.empty()) s.Blocks.push_back(paragraph({plain("Mõjusid pole kirjeldatud.")}));
  return s;
}

Section partiesSection(const Analysis& a) {
  Section s{"osapooled", std::string(kParties), {}};
  std::vector<std::vector<Inline>> items, removed;
  for (const auto& p : a.Parties) {
    std::string_view name = trim(p.Name);
    if (name.empty()) name = "(nimetu osapool)";
    // Removed parties are listed apart, under their own heading, with the removal reason and no
    // provenance.
    if (p.Removed) {
      std::vector<Inline> lines = item(runs(ref(name, Span::kStrong), plain(" — " + core::stakeholder::Title(p.Kind))));
      labelled(lines, "Eemaldamise põhjus:", p.Reason);
      removed.push_back(std::move(lines));
      continue;
    }
    Inline first = runs(ref(name, Span::kStrong), ref(" — "), plain(core::stakeholder::Title(p.Kind)));
    provenance(first, p.Label);
    std::vector<Inline> lines = item(std::move(first));
    labelled(lines, "Mida muudatus puudutab:", p.Change);
    labelled(lines, "Mõju:", p.Impact);
    labelled(lines, "Seos muudatusega:", p.Why);
    labelled(lines, "Mida küsida:", p.Ask);
    labelled(lines, "Tugevus:", p.Strength.value);
    items.push_back(std::move(lines));
  }
  // "Osapooli pole" appears when every party was removed, even though the removed list follows.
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
    Inline line = runs(ref(trim(r.Text)), ref(" — "), severity(r.Severity));
    if (!r.Type.empty()) line.push_back(plain(" · " + core::risk::Title(r.Type)));
    provenance(line, r.Label);
    items.push_back(item(std::move(line)));
  }
  if (items.empty()) s.Blocks.push_back(paragraph({plain("Riske pole kirjeldatud.")}));
  else s.Blocks.push_back(list(std::move(items), "riskid"));
  return s;
}

Section sourcesSection(const Analysis& a) {
  Section s{"allikad", "Allikad", {}};
  std::vector<std::vector<Inline>> items;
  for (const auto& m : a.Sources) {
    std::string_view name = trim(m.Name);
    // A source without a name gets a placeholder. Its ID is appended in parentheses when present.
    Inline first = runs(ref(name.empty() ? "(nimetu allikas)" : name, Span::kStrong));
    if (!trim(m.ID).empty()) first.push_back(plain(" (" + std::string(trim(m.ID)) + ")"));
    std::vector<Inline> lines = item(std::move(first));
    labelled(lines, "Haldaja:", m.Owner);
    labelled(lines, "Hõlmab:", m.Coverage);
    labelled(lines, "Uuendatud:", m.Updated);
    labelled(lines, "Kvaliteet:", m.Quality);
    labelled(lines, "Litsents:", m.Licence);
    labelled(lines, "Liik:", m.Kind);
    // Addresses and endpoints are set as code runs.
    if (!trim(m.URL).empty())
      lines.push_back(runs(ref("Aadress:", Span::kEmphasis), ref(" "), ref(trim(m.URL), Span::kCode)));
    if (!trim(m.APIEndpoint).empty())
      lines.push_back(runs(ref("Masinliides:", Span::kEmphasis), ref(" "), ref(trim(m.APIEndpoint), Span::kCode)));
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
  // One row per call, with one cell per column, each cell built as a line of runs.
  Table t;
  t.Class = "kutsed";
  t.Header = {"Eesmärk", "Pakkuja", "Mudel", "Viiba versioon", "Varulahenduse põhjus"};
  t.Columns = {T, T, T, T, T};
  for (const auto& m : a.ModelCalls) {
    std::string_view fallback = trim(m.FallbackReason);
    Inline purpose = runs(ref(trim(m.Purpose)));
    // Calls served from the cache are marked "vahemälust".
    if (m.Cached) purpose.push_back(ref(" (vahemälust)", Span::kEmphasis));
    t.Rows.push_back(item(std::move(purpose), runs(ref(trim(m.Provider))), runs(ref(trim(m.Model))),
                          runs(ref(trim(m.PromptVersion))), runs(ref(fallback.empty() ? "—" : fallback))));
  }
  s.Blocks.push_back(tableBlock(std::move(t)));
  return s;
}

Section guardSection(const Analysis& a) {
  Section s{"sisendikontroll", "Sisendi kontroll", {}};
  // With no findings the section states that nothing was found, rather than disappearing.
  if (a.Injection.empty()) {
    s.Blocks.push_back(paragraph({plain("Sisendi kontroll ei leidnud kasutaja tekstist juhiseid keelemudelile.")}));
    return s;
  }
  s.Blocks.push_back(paragraph({plain("Kasutaja tekstist leitud lõigud, mis võivad olla juhised keelemudelile:")}));
  std::vector<std::vector<Inline>> items;
  for (const auto& f : a.Injection)
    items.push_back(item(runs(trim(f.Kind).empty() ? ref("(liik teadmata)", Span::kStrong)
                                                   : strong(std::string(trim(f.Kind)) + ":"),
                              ref(" "), ref(trim(f.Excerpt)))));
  s.Blocks.push_back(list(std::move(items), "leiud"));
  return s;
}

Section fingerprintSection(const Analysis& a) {
  Section s{"sormejalg", "Sõrmejälg", {}};
  std::string fp = Fingerprint(a);
  // An empty fingerprint is shown as "ei saa arvutada" instead of an empty code run.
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
  // The fallback name is used when the assumption has no title of its own.
  Inline name{plain(title.empty() ? std::move(fallback) : title)};
  // Scenario rows carry the scenario's name after the assumption's.
  if (scenario) name.push_back(emph(" — " + std::string(scenarioName(*scenario))));
  // `unused` marks baseline rows, whose effect and compliance the model does not apply.
  if (unused) name.push_back(emph(" (baasstsenaariumis ei rakendu)", "ei-rakendu"));
  Inline label;
  // User-entered values get the pencil mark and the "kasutaja" class. Other labels show their
  // title only.
  if (as.Label == "KASUTAJA") label.push_back(strong("✎ " + core::provenance::Title(as.Label), "kasutaja"));
  else label.push_back(plain(core::provenance::Title(as.Label)));
  // The cells are name, symbol, value as a percentage and as a decimal, range of low to high end
  // as percentages, unit, basis and provenance.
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
  // Without a result the table keeps its header and has no rows.
  if (!a.Result) return t;
  const scenario::ScenarioResult* base = baseline(*a.Result);
  for (const auto& s : a.Result->Scenarios) {
    std::string_view name = scenarioName(s.Name);
    size_t k = 0;
    // `k` walks the baseline's series in step with this one, making the usual lookup a direct
    // index.
    for (const auto& p : s.Series) {
      std::string change = "—";
      // Baseline rows, and every row when there is no baseline, show "—".
      if (base && &s != base) {
        // The baseline's point of the same year; the series usually run in step.
        const scenario::RangePoint* b = nullptr;
        // When the indexed point has a different year, a linear search finds the baseline point,
        // keeping the last match.
        if (k < base->Series.size() && base->Series[k].Year == p.Year) b = &base->Series[k];
        else
          for (const auto& q : base->Series)
            if (q.Year == p.Year) b = &q;
        // For example, 1 200 against a baseline of 1 500 gives "-300". A year missing from the
        // baseline leaves "—".
        if (b) change = signedNum(p.Central - b->Central);
      }
      ++k;
      t.Rows.push_back(item(runs(ref(name)), runs(plain(std::to_string(p.Year))), runs(plain(Num(p.Low))),
                            runs(plain(Num(p.Central))), runs(plain(Num(p.High))), runs(plain(std::move(change)))));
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
  // The first "sekkumine" scenario supplies the year named in the caption. Without one, the
  // caption names no year.
  const scenario::ScenarioResult* v = nullptr;
  for (const auto& s : a.Result->Scenarios)
    if (s.Kind == "sekkumine") {
      v = &s;
      break;
    }
  std::string year = v ? " aastal " + std::to_string(v->Diff.Year) : "";
  t.Caption = "Sekkumise erinevus baasstsenaariumist" + year +
              ", kui üks eeldus on oma vahemiku madalas või kõrges otsas ja teised keskväärtusel; suurim kõikumine eespool.";
  // Rows follow the order of the result's `Sensitivity` list. A row without a title is shown by
  // its key.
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
  // The result's inputs are preferred, so the table shows the figures the projection was computed
  // with. Without a result, the analysis's own assumptions are shown.
  const scenario::Inputs* in = resultInputs(a);
  const scenario::Assumption& prev = in ? in->Prevalence : a.Prevalence;
  const scenario::Assumption& trend = in ? in->Trend : a.Trend;
  const std::vector<scenario::Scenario>& scenarios = in ? in->Scenarios : a.Scenarios;
  // Prevalence and trend come first, then effect and compliance for each scenario in turn.
  t.Rows.push_back(assumptionRow(prev, "Levimus", "p", nullptr, false));
  t.Rows.push_back(assumptionRow(trend, "Levimuse muutus aastas", "d", nullptr, false));
  for (const auto& s : scenarios) {
    bool base = s.Kind == "baas";
    t.Rows.push_back(assumptionRow(s.Effect, "Mõju", "e", &s.Name, base));
    t.Rows.push_back(assumptionRow(s.Compliance, "Järgimine", "k", &s.Name, base));
  }
  return t;
}

namespace {

// "Näidisarvutus": one scenario's year worked through the formula with its
// figures, checked against the result's central value.
void appendWorked(Section& s, const Analysis& a, const scenario::Result* r) {
  s.Blocks.push_back(heading("Näidisarvutus"));
  auto w = Worked(a);
  // With a result, the message says which piece was missing. Without one, the usual no-projection
  // reason is shown.
  if (!w) {
    s.Blocks.push_back(r ? paragraph({plain("Näidisarvutust ei saa koostada: tulemuses puudub stsenaariumi rida, selle "
                                            "sisend või arvutatav aasta.")},
                                     "pole-tulemust")
                         : noResult(a));
    return;
  }
  std::string y = std::to_string(w->Year), t = std::to_string(w->T);
  // Ten significant digits keep the intermediate figures precise enough to recompute by hand.
  constexpr int kDigits = 10;
  s.Blocks.push_back(paragraph({plain("Stsenaarium "), strong(std::string(scenarioName(w->ScenarioName))),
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
  // Four lines: the symbolic formula, the inputs substituted, growth and remaining share
  // evaluated, and the value with its rounded form.
  calc.Lines.push_back({plain("A(" + y + ") = P(" + y + ") · p · (1 + d)^" + t + " · (1 − e · k · c)")});
  calc.Lines.push_back({plain("= " + P + " · " + p + " · (1 + " + d + ")^" + t + " · (1 − " + e + " · " + k + " · " +
                              c + ")")});
  calc.Lines.push_back({plain("= " + P + " · " + p + " · " + Decimal(w->Growth, kDigits) + " · " +
                              Decimal(w->Remains, kDigits))});
  calc.Lines.push_back({plain("= " + Decimal(w->Value, kDigits) + " ≈ "), strong(Num(w->Value))});
  s.Blocks.push_back(std::move(calc));
  // The tolerance is relative, 1e-9 of the central value, and absolute below 1. For example, a
  // central value of 5 000 allows a difference of 5e-6.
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
}

}  // namespace

Section HowComputed(const Analysis& a) {
  Section s{"kuidas-arvutati", "Kuidas arvutati", {}};
  // `r` is null when the analysis has no result.
  const scenario::Result* r = a.Result ? &*a.Result : nullptr;
  // The result's own formula text is preferred. `kFormula` is used when there is no result or its
  // formula is blank.
  std::string formula = r && !trimmed(r->Formula).empty() ? trimmed(r->Formula) : std::string(kFormula);
  Inline intro{plain("Prognoosi arvutab deterministlik mudel")};
  // The model ID is shown as code only when the result names one.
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
  // Base year, base population and trend exist only in a result.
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
  // Without a result, a note says the assumptions below were not used to compute a projection.
  if (!r) s.Blocks.push_back(paragraph({plain("Analüüsi eeldused; prognoosi nendega ei arvutatud.")}));
  s.Blocks.push_back(tableBlock(AssumptionsTable(a)));

  // The worked example comes last, after the assumptions it draws on.
  appendWorked(s, a, r);
  return s;
}

Content Front(const Analysis& a) {
  Content c;
  c.Title = trimmed(a.Title);
  // A blank title falls back to "Analüüs".
  if (c.Title.empty()) c.Title = "Analüüs";
  if (std::string notice = core::analysis::Notice(a); !notice.empty()) {
    c.Front.push_back(paragraph({plain(std::string(kNoticeMark) + notice)}, "teade"));
  }
  Inline meta;
  // The computation date is used when a result has one. If `Date` returns nothing, no date is
  // shown. The update date is used only when there is no result or its time is zero.
  if (a.Result && !a.Result->ComputedAt.IsZero()) {
    if (std::string d = Date(a.Result->ComputedAt); !d.empty()) meta.push_back(strong("Arvutatud " + d));
  } else if (std::string d = Date(a.UpdatedAt); !d.empty()) {
    meta.push_back(strong("Muudetud " + d));
  }
  if (a.Seeded) {
    // Later meta parts are joined with " · " only when something precedes them.
    if (!meta.empty()) meta.push_back(plain(" · "));
    meta.push_back(plain("näidisanalüüs"));
  }
  if (a.Restored != 0) {
    if (!meta.empty()) meta.push_back(plain(" · "));
    meta.push_back(plain("taastatud salvestatud seisust nr " + std::to_string(a.Restored)));
  }
  // The meta paragraph is added only when it has at least one part.
  if (!meta.empty()) c.Front.push_back(paragraph(std::move(meta), "kuupaev"));
  return c;
}

// Builds the sections in a fixed order and passes each to f as it is built. The questions section
// is skipped when there are no questions.
void EachSection(const Analysis& a, bool svg, const std::function<void(Section&&)>& f) {
  f(hypothesisSection(a));
  f(flawsSection(a));
  if (!a.Questions.empty()) f(questionsSection(a));
  f(scenariosSection(a, svg));
  f(sensitivitySection(a, svg));
  f(HowComputed(a));
  f(impactsSection(a));
  f(partiesSection(a));
  f(risksSection(a));
  f(sourcesSection(a));
  f(modelCallsSection(a));
  f(guardSection(a));
  f(fingerprintSection(a));
}

Content Build(const Analysis& a, bool svg) {
  // The title and front matter come first, then every section from `EachSection`, in order.
  Content c = Front(a);
  EachSection(a, svg, [&](Section&& s) { c.Sections.push_back(std::move(s)); });
  return c;
}

}  // namespace internal
}  // namespace report::document
