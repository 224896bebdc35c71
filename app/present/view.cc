/*
 * Turns an analysis into the flat list of rows a view screen shows, and rewrites text for display.
 * ViewRows builds the report document once and walks its sections in order. It places bold
 * headings and plain rows between the back, export, print and open-workspace buttons, and adds a
 * chart row after one section. KeepNumbersWhole and BreakLongWords insert Unicode no-break and
 * zero-width spaces, and Labels reads back the label texts of built rows.
 */
#include "app/present/internal.h"
#include "app/present/present.h"
#include "core/base/text.h"
#include "report/chart/chart.h"
#include "report/sections/sections.h"

namespace app::present {

namespace {

// Bold labels are never wrapped, plain ones always.
Row label(std::string text, bool bold) { return labelRow(std::move(text), bold, !bold); }

}  // namespace

// Only the id is escaped; web is joined as given, so a trailing slash on it yields a double slash.
std::string AnalysisURL(std::string_view web, std::string_view id) {
  return std::string(web) + "/analuus/" + core::base::text::EscapePathSegment(id) + "/hupotees";
}

std::vector<Row> ViewRows(const core::analysis::Analysis& a, std::string_view web) {
  const report::Document d = report::Build(a);
  std::vector<Row> rows;
  rows.push_back(buttonRow(kBack, Action::kBack, ""));
  rows.push_back(label(d.Title, true));
  if (!d.Notice.empty()) rows.push_back(label(std::string(report::kNoticeMark) + d.Notice, false));
  for (const report::Section& s : d.Sections) {
    rows.push_back(label(report::Heading(s), true));
    for (const report::Row& r : s.Rows) {
      rows.push_back(label(report::Line(r), false));
      rows.back().Name = r.Name;
    }
    // The chart goes only right after the rows of the section keyed "stsenaariumid", and only when
    // Projection returns one; no other section gets a chart.
    if (s.Key != "stsenaariumid") continue;
    if (auto c = report::chart::Projection(a)) {
      Row chart;
      chart.Kind = Kind::kChart;
      chart.Text = core::base::text::Displayable(c->Title);
      chart.Detail = core::base::text::Displayable(c->Description);
      chart.Name = "chart";
      rows.push_back(std::move(chart));
    }
  }
  rows.push_back(buttonRow(kExport, Action::kExport, ""));
  rows.back().Name = "export";
  rows.push_back(buttonRow(kPrint, Action::kPrint, ""));
  rows.back().Name = "print";
  rows.push_back(separatorRow());
  rows.push_back(buttonRow(kOpenWorkspace, Action::kOpenURL, AnalysisURL(web, a.ID)));
  return rows;
}

std::optional<report::chart::ProjectionChart> ViewChart(const core::analysis::Analysis& a) {
  auto c = report::chart::Projection(a);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::string KeepNumbersWhole(std::string_view text) {
  // An index past the end counts as a non-digit, so the lookahead near the end of text needs no
  // separate bounds check.
  auto digit = [text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // A space between a digit and a group of exactly three digits.
    if (text[i] == ' ' && i > 0 && digit(i - 1) && digit(i + 1) && digit(i + 2) && digit(i + 3) && !digit(i + 4)) {
      // Four digits after the space, as in "1 2345", or fewer, as in "12 34", keep the space. "1
      // 000 000" gets two no-break spaces, each one byte longer in UTF-8 than the space it
      // replaces.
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
    // Decode reads one character at i and moves i past it, so a space of several bytes is copied
    // whole.
    if (t::IsSpace(t::Decode(text, i))) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // The run of non-space characters from start: its end and its length.
    size_t end = i, chars = 1;
    // j starts after the first character, which chars already counts, and end stays after the last
    // non-space character, so chars counts characters, not bytes.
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
      // A zero-width space after each character but the last lets the line wrap inside the word;
      // with longest 3, "abcde" gets four of them.
      if (k < word.size()) out += "\u200b";
    }
  }
  return out;
}

std::vector<std::string> Labels(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    // Buttons, separator and chart rows are skipped, and the order is kept.
    if (r.Kind == Kind::kLabel) out.push_back(r.Text);
  }
  return out;
}

}  // namespace app::present
