// The document as one HTML file that is well-formed XML as well (every
// element closed, every attribute quoted, no named entity but the XML ones),
// and the fragments of it that pages show on their own.
#include "report/document/html.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "report/document/document.h"
#include "report/document/internal.h"
#include "report/sections/sections.h"

namespace report::document {

namespace {

using internal::Block;
using internal::Inline;
using internal::Span;

// Print rules for A4 and a plain screen layout; the page has no other style.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light; }
body { margin: 0 auto; max-width: 58rem; padding: 1.5rem 1.75rem 3rem; font-family: "DejaVu Sans", "Noto Sans", Arial, Helvetica, sans-serif; font-size: 15px; line-height: 1.45; color: #1a1a1a; background: #ffffff; overflow-wrap: break-word; }
h1 { font-size: 1.7rem; line-height: 1.25; margin: 0 0 .5rem; }
h2 { font-size: 1.25rem; margin: 2rem 0 .6rem; padding-bottom: .2rem; border-bottom: 2px solid #0072b2; }
h3 { font-size: 1.05rem; margin: 1.3rem 0 .4rem; }
p { margin: .45rem 0; }
ul, ol { margin: .4rem 0; padding-left: 1.4rem; }
li { margin: .35rem 0; }
table { border-collapse: collapse; width: 100%; margin: .6rem 0 1rem; font-size: .9rem; }
caption { caption-side: top; text-align: left; font-style: italic; padding-bottom: .3rem; }
th, td { border-bottom: 1px solid #d9d9d9; padding: .28rem .45rem; text-align: left; vertical-align: top; }
th, td.lyhike { overflow-wrap: normal; }
th { background: #f2f5f8; border-bottom: 2px solid #8c9aa8; }
td, li, p { overflow-wrap: anywhere; }
th.arv, td.arv { text-align: right; white-space: nowrap; }
tbody tr:nth-child(even) td { background: #fafbfc; }
figure { margin: .8rem 0; }
figure svg { display: block; max-width: 100%; height: auto; margin: 0 auto; }
code { font-family: "DejaVu Sans Mono", monospace; font-size: .85em; overflow-wrap: anywhere; word-break: break-all; }
.teade { background: #eef5fb; border-left: 4px solid #0072b2; padding: .5rem .75rem; }
.kuupaev { color: #404040; }
.kasutaja { background: #fff3c4; border: 1px solid #c99a00; border-radius: 3px; padding: 0 .3em; font-weight: bold; white-space: nowrap; }
.paritolu { color: #595959; }
.vastamata { color: #a40000; }
.taitmata, .ei-rakendu { color: #6b6b6b; }
.raskus-korge { color: #a40000; }
.raskus-keskmine { color: #8a4b00; }
.raskus-madal { color: #2f6b2f; }
.pole-tulemust { font-style: italic; background: #f6f6f6; padding: .5rem .75rem; }
.valem { font-size: 1.1rem; text-align: center; margin: .8rem 0; }
.arvutus { font-family: "DejaVu Sans Mono", monospace; font-size: .9rem; background: #f6f8fa; padding: .5rem .75rem; }
.kontroll { font-weight: bold; }
.sormejalg code { font-size: .9em; }
@page { size: A4; margin: 16mm 15mm 18mm; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; page-break-after: avoid; }
  h3 { break-after: avoid; page-break-after: avoid; }
  figure, table, .valem, .arvutus, li { break-inside: avoid; page-break-inside: avoid; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  thead { display: table-header-group; }
  tbody tr:nth-child(even) td { background: none; }
}
)";

// Both tables are built once, on the first call. The attribute table starts as a copy of the text
// table and adds the two quote characters and the newline. Writing the newline as &#10; keeps it
// when the page is read as XML, whose attribute-value normalization would otherwise turn a literal
// newline into a space.
const internal::Escapes& escapes(bool attribute) {
  static const internal::Escapes text = [] {
    internal::Escapes e;
    e.Replace[static_cast<unsigned char>('&')] = "&amp;";
    e.Replace[static_cast<unsigned char>('<')] = "&lt;";
    e.Replace[static_cast<unsigned char>('>')] = "&gt;";
    return e;
  }();
  static const internal::Escapes attr = [] {
    internal::Escapes e = text;
    e.Replace[static_cast<unsigned char>('"')] = "&quot;";
    e.Replace[static_cast<unsigned char>('\'')] = "&#39;";
    e.Replace[static_cast<unsigned char>('\n')] = "&#10;";
    return e;
  }();
  return attribute ? attr : text;
}

// Cleans and escapes in one pass, appending to out without clearing it. Callers write straight
// into the growing document this way, with no temporary string per text.
void escapeTo(std::string& out, std::string_view raw, bool attribute) {
  internal::CleanTo(out, raw, escapes(attribute));
}

// An empty class writes nothing, so no element ever carries an empty class="" attribute. The class
// itself is escaped as a double-quoted attribute value.
void classAttr(std::string& out, std::string_view cls) {
  if (cls.empty()) return;
  out += " class=\"";
  escapeTo(out, cls, true);
  out += "\"";
}

// A plain run without a class is written as bare escaped text. A run with a class but no style is
// wrapped in a span. A styled run keeps its own tag and gets the class added to it: a kStrong run
// with Class "kasutaja" and text "x" becomes <strong class="kasutaja">x</strong>.
void spans(std::string& out, const Inline& line) {
  for (const Span& sp : line) {
    std::string_view tag = sp.Kind == Span::kStrong ? "strong" : sp.Kind == Span::kEmphasis ? "em"
                           : sp.Kind == Span::kCode                                        ? "code"
                                                                                            : "";
    if (tag.empty() && sp.Class.empty()) {
      escapeTo(out, sp.text(), false);
      continue;
    }
    if (tag.empty()) tag = "span";
    out += '<';
    out += tag;
    classAttr(out, sp.Class);
    out += '>';
    escapeTo(out, sp.text(), false);
    out += "</";
    out += tag;
    out += '>';
  }
}

// Line breaks go between lines only, never after the last one. An empty vector writes nothing. The
// self-closed <br/> keeps the output well-formed XML.
void lines(std::string& out, const std::vector<Inline>& ls) {
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i) out += "<br/>";
    spans(out, ls[i]);
  }
}

// The header decides the number of columns. A row's cells beyond the header are not written, and
// missing cells become empty td elements, so every row has exactly as many cells as there are
// headers.
void table(std::string& out, const internal::Table& t) {
  out += "<table";
  classAttr(out, t.Class);
  out += ">\n";
  if (!t.Caption.empty()) {
    out += "<caption>";
    escapeTo(out, t.Caption, false);
    out += "</caption>\n";
  }
  // A column with no entry in Columns counts as text. With three headers and Columns {kText,
  // kNumber}, the third column is kText.
  auto kind = [&](size_t i) { return i < t.Columns.size() ? t.Columns[i] : internal::Column::kText; };
  out += "<thead><tr>";
  for (size_t i = 0; i < t.Header.size(); ++i) {
    // Only number columns are marked in the header. Short columns need no class there, because the
    // style already keeps every th from breaking anywhere.
    out += kind(i) == internal::Column::kNumber ? "<th scope=\"col\" class=\"arv\">" : "<th scope=\"col\">";
    escapeTo(out, t.Header[i], false);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : t.Rows) {
    out += "<tr>";
    for (size_t i = 0; i < t.Header.size(); ++i) {
      internal::Column k = kind(i);
      out += k == internal::Column::kNumber ? "<td class=\"arv\">"
             : k == internal::Column::kShort ? "<td class=\"lyhike\">"
                                             : "<td>";
      if (i < row.size()) spans(out, row[i]);
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

// An SVG document inside the page: without its XML declaration, and with its
// ids (and the references to them) prefixed so that two charts never share
// one. Only markup is touched: the texts hold no '<' or '>' of their own.
void embedSvg(std::string& out, std::string_view svg, std::string_view prefix) {
  // The declaration is dropped because it may only stand at the very start of a document. If the
  // declaration has no closing "?>", the whole SVG is dropped and nothing of it is written.
  if (svg.substr(0, 5) == "<?xml") {
    size_t end = svg.find("?>");
    svg.remove_prefix(end == std::string_view::npos ? svg.size() : end + 2);
    while (!svg.empty() && (svg.front() == '\n' || svg.front() == '\r')) svg.remove_prefix(1);
  }
  std::string p(prefix);
  // Text between tags is copied unchanged. Each tag, from '<' to '>', is copied character by
  // character, with the three reference forms below rewritten.
  for (size_t i = 0; i < svg.size();) {
    if (svg[i] != '<') {
      size_t next = svg.find('<', i);
      if (next == std::string_view::npos) next = svg.size();
      out.append(svg.substr(i, next - i));
      i = next;
      continue;
    }
    size_t close = svg.find('>', i);
    // A '<' with no '>' after it makes the rest of the input one last tag, so the loop still ends
    // at the input's end.
    if (close == std::string_view::npos) close = svg.size() - 1;
    std::string_view tag = svg.substr(i, close + 1 - i);
    for (size_t k = 0; k < tag.size();) {
      auto at = [&](std::string_view w) { return tag.substr(k, w.size()) == w; };
      // With prefix "joonis2-", id="a" becomes id="joonis2-a". The match needs the space before
      // "id", so an attribute such as data-id is left alone.
      if (at(" id=\"")) {
        out += " id=\"" + p;
        k += 5;
      } else if (at("url(#")) {
        out += "url(#" + p;
        k += 5;
      } else if (at(" aria-labelledby=\"")) {
        out += " aria-labelledby=\"";
        k += 18;
        size_t end = tag.find('"', k);
        if (end == std::string_view::npos) end = tag.size();
        bool start = true;
        for (; k < end; ++k) {
          if (start && tag[k] != ' ') out += p;
          start = tag[k] == ' ';
          out += tag[k];
        }
      } else {
        out += tag[k++];
      }
    }
    i = close + 1;
  }
}

// charts counts charts across every block written with the same counter. Each chart therefore gets
// its own id prefix.
void block(std::string& out, const Block& b, int& charts) {
  switch (b.Type) {
    case Block::kHeading:
      out += "<h3>";
      escapeTo(out, b.Text, false);
      out += "</h3>\n";
      break;
    case Block::kParagraph:
      out += "<p";
      classAttr(out, b.Class);
      out += ">";
      lines(out, b.Lines);
      out += "</p>\n";
      break;
    case Block::kList:
    case Block::kNumbered: {
      std::string_view tag = b.Type == Block::kList ? "ul" : "ol";
      out += '<';
      out += tag;
      classAttr(out, b.Class);
      out += ">\n";
      for (const auto& item : b.Items) {
        out += "<li>";
        lines(out, item);
        out += "</li>\n";
      }
      out += "</";
      out += tag;
      out += ">\n";
      break;
    }
    case Block::kTable: table(out, b.Grid); break;
    case Block::kChart:
      out += "<figure";
      classAttr(out, b.Class);
      out += ">\n";
      // The counter is raised before use, so the first chart's ids begin with "joonis1-" and the
      // second chart's with "joonis2-".
      embedSvg(out, b.Svg, "joonis" + std::to_string(++charts) + "-");
      out += "</figure>\n";
      break;
  }
}

// The section's Key serves as both its id and its class. It is escaped as an attribute value both
// times.
void section(std::string& out, const internal::Section& s, int& charts) {
  out += "<section id=\"";
  escapeTo(out, s.Key, true);
  out += "\" class=\"";
  escapeTo(out, s.Key, true);
  out += "\">\n<h2>";
  escapeTo(out, s.Title, false);
  out += "</h2>\n";
  for (const auto& b : s.Blocks) block(out, b, charts);
  out += "</section>\n";
}

// When the table has no rows, a paragraph replaces it. Without a result, the paragraph holds the
// analysis's error. When the error is empty or only whitespace, kNoProjection is used instead.
// With a result but no rows, the paragraph holds the caller's none text.
std::string tableOrReason(const core::analysis::Analysis& a, const internal::Table& t, std::string_view none) {
  std::string out;
  if (t.Rows.empty()) {
    out += "<p class=\"pole-tulemust\">";
    if (!a.Result) {
      std::string reason(a.ResultErr.find_first_not_of(" \t\r\n") == std::string::npos ? std::string(report::kNoProjection)
                                                                                          : a.ResultErr);
      escapeTo(out, reason, false);
    } else {
      escapeTo(out, none, false);
    }
    out += "</p>\n";
    return out;
  }
  table(out, t);
  return out;
}

// About the length of the HTML of blocks: their texts and the markup around
// them (the markup of a run, a cell or a row is at most the allowance;
// escapes may go beyond).
size_t estimate(const std::vector<Block>& blocks) {
  // The allowances are fixed: 64 per block and another 64 for its table, whatever the block's
  // type. A line costs 5 more for its <br/>, an item 10, a row 10, a cell 25 and a header 40. A
  // styled or classed run costs 32 plus its class. Example: one plain paragraph of one 20-byte run
  // comes to 20 + 5 + 64 + 64 = 153.
  size_t n = 0;
  auto line = [&](const Inline& l) {
    for (const Span& sp : l)
      n += sp.text().size() + (sp.Kind == Span::kPlain && sp.Class.empty() ? 0 : 32 + sp.Class.size());
  };
  for (const Block& b : blocks) {
    n += b.Class.size() + b.Text.size() + b.Svg.size() + 64;
    for (const auto& l : b.Lines) line(l), n += 5;
    for (const auto& item : b.Items) {
      n += 10;
      for (const auto& l : item) line(l), n += 5;
    }
    const internal::Table& t = b.Grid;
    n += t.Caption.size() + t.Class.size() + 64;
    for (const auto& h : t.Header) n += h.size() + 40;
    for (const auto& row : t.Rows) {
      n += 10;
      for (const auto& cell : row) {
        n += 25;
        line(cell);
      }
    }
  }
  return n;
}

// Room for n more bytes in out, growing it at least twofold when it must grow.
void room(std::string& out, size_t n) {
  // Growing at least twofold keeps a long run of sections to a few reallocations in all. Reserving
  // only the exact room for each section could copy the whole document once per section.
  if (out.capacity() - out.size() >= n) return;
  out.reserve(std::max(out.size() + n, 2 * out.capacity()));
}

}  // namespace

namespace html {

// The extra eighth is room for the escapes, which are longer than the characters they replace. A
// text with more of them simply grows the string further.
std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  escapeTo(out, s, false);
  return out;
}

std::string EscapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  escapeTo(out, s, true);
  return out;
}

// An empty table with a result means there are no scenarios. Without a result, the reason for that
// is shown instead.
std::string YearTable(const core::analysis::Analysis& a) {
  return tableOrReason(a, internal::YearTable(a), "prognoosis pole stsenaariume");
}

std::string SensitivityTable(const core::analysis::Analysis& a) {
  return tableOrReason(a, internal::SensitivityTable(a), "tundlikkuse hinnangut pole");
}

// This table has no empty-table text and is written whatever its rows hold. A table without rows
// is written with its header and an empty body.
std::string AssumptionsTable(const core::analysis::Analysis& a) {
  std::string out;
  table(out, internal::AssumptionsTable(a));
  return out;
}

// The chart counter starts at zero for each call, so any chart in this fragment gets ids beginning
// with "joonis1-".
std::string HowComputed(const core::analysis::Analysis& a) {
  std::string out;
  int charts = 0;
  section(out, internal::HowComputed(a), charts);
  return out;
}

}  // namespace html

std::string Html(const core::analysis::Analysis& a) {
  // Each section is written as soon as it is built and dropped after, so
  // that the block model of a large analysis never is in memory whole.
  internal::Content c = internal::Front(a);
  std::string out;
  // Only the front is known at this point, so the first reservation covers the style, the fixed
  // head, the title (written twice) and the front blocks. Each section reserves its own room
  // later.
  out.reserve(kStyle.size() + 4096 + 2 * c.Title.size() + estimate(c.Front));
  out += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"et\" xml:lang=\"et\">\n<head>\n";
  out += "<meta charset=\"utf-8\"/>\n";
  // The policy lets the page load nothing from anywhere and allows only the inline style element.
  // This is why the style is built into the page and the charts are embedded as inline SVG markup.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\"/>\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>";
  escapeTo(out, c.Title, false);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<header>\n<h1>";
  escapeTo(out, c.Title, false);
  out += "</h1>\n";
  int charts = 0;
  // Charts in the front blocks and in the sections share one counter. Their id prefixes therefore
  // never repeat anywhere in the page.
  for (const auto& b : c.Front) block(out, b, charts);
  out += "</header>\n<main>\n";
  // Sections are built with their SVG documents, because the charts are embedded here. Room is
  // reserved before each section is written, and each section is dropped when its callback
  // returns.
  internal::EachSection(a, true, [&](internal::Section&& s) {
    room(out, estimate(s.Blocks) + 2 * s.Key.size() + s.Title.size() + 128);
    section(out, s, charts);
  });
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace report::document
