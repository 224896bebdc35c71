/*
 * Tests the chart geometry, its text helpers and the SVG writer. Inputs are the sample analyses
 * under tests/data or synthetic results built here. Each chart is checked by mapping its plot
 * coordinates back to values and comparing them with the source series. Each SVG is then parsed
 * with libxml2 and checked: one title and one desc, no script, foreignObject, href or on*
 * attribute, and one band, line or bar element per scenario or row, counted by class.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "report/chart/chart.h"
#include "report/sections/sections.h"
#include "testing/xml_nodes.h"

namespace report::chart {
namespace {

using namespace std::string_literals;
namespace scenario = core::scenario;
using core::analysis::Analysis;

// The path is taken from KAALUKODA_SOURCE_DIR. When reading fails, a non-fatal failure is recorded
// with the reader's message and an empty Analysis is returned. The caller's ASSERT_TRUE(a.Result)
// then stops that test.
Analysis load(const std::string& name) {
  std::ifstream f(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  auto a = core::base::json::Read<Analysis>(ss.str());
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : Analysis{};
}

// An analysis whose result has n scenarios over the given years, each point
// (low, central, high) shifted by the scenario's index times step.
Analysis synthetic(size_t n, std::int64_t first, std::int64_t last, double low, double central, double high,
                   double step = 100) {
  // Sensitivity rows are left empty, so Sensitivity fails on every synthetic analysis
  // ("tundlikkuse hinnangut pole"), while Projection succeeds.
  Analysis a;
  a.Indicator = "noored";
  scenario::Result r;
  r.BaseYear = first;
  for (size_t i = 0; i < n; ++i) {
    scenario::ScenarioResult s;
    s.ID = "s" + std::to_string(i);
    s.Name = "Stsenaarium " + std::to_string(i + 1);
    // Kinds follow the index: the first scenario is "baas", the second "sekkumine", any further
    // ones "alternatiiv".
    s.Kind = scenario::Kind{i == 0 ? "baas" : i == 1 ? "sekkumine" : "alternatiiv"};
    for (std::int64_t y = first; y <= last; ++y) {
      // The shift grows with the scenario index and by 10 per year. For example, synthetic(2,
      // 2024, 2026, 100, 200, 300) gives scenario 1 in 2026 d = 100 + 20 = 120, hence the point
      // (220, 320, 420).
      double d = double(i) * step + double(y - first) * 10;
      s.Series.push_back({y, low + d, central + d, high + d});
    }
    // End is the series' last point, so it matches Series.back().
    s.End = s.Series.back();
    r.Scenarios.push_back(s);
  }
  a.Result = r;
  return a;
}

// ---------------------------------------------------------------------------
// Reading the SVG back with libxml2

struct Xml {
  // Owns the parsed document and frees it with xmlFreeDoc. error stays empty only when libxml2
  // recorded no error.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc{nullptr, &xmlFreeDoc};
  std::string error;
};

Xml parse(const std::string& svg) {
  Xml x;
  // Clears any error left by an earlier parse, so xmlGetLastError below reports only this
  // document's. NONET keeps the parser off the network, and NOERROR/NOWARNING silence printing.
  // Errors are still read back through xmlGetLastError.
  xmlResetLastError();
  x.doc.reset(xmlReadMemory(svg.data(), int(svg.size()), "chart.svg", "UTF-8",
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (const xmlError* e = xmlGetLastError()) x.error = e->message ? e->message : "libxml2";
  // A null document with no recorded error still gets a message, so the ASSERT on doc prints a
  // reason.
  if (!x.doc && x.error.empty()) x.error = "no document";
  return x;
}

std::vector<xmlNode*> elements(const Xml& x) { return tests::xml::Elements(x.doc.get()); }
constexpr auto name = tests::xml::Name;
constexpr auto attr = tests::xml::Attr;
constexpr auto content = tests::xml::Content;

// Every element with the given name and, when cls is not empty, that exact class attribute. An
// empty cls matches any class or none.
std::vector<xmlNode*> having(const Xml& x, const std::string& element, const std::string& cls = "") {
  std::vector<xmlNode*> out;
  for (xmlNode* n : elements(x))
    if (name(n) == element && (cls.empty() || attr(n, "class") == cls)) out.push_back(n);
  return out;
}

// The document's title and desc, and that nothing in it runs or loads.
void expectAccessibleAndInert(const Xml& x) {
  // ASSERT rather than EXPECT, because every later check dereferences the document.
  ASSERT_TRUE(x.doc) << x.error;
  EXPECT_EQ(x.error, "");
  xmlNode* root = xmlDocGetRootElement(x.doc.get());
  EXPECT_EQ(name(root), "svg");
  EXPECT_EQ(attr(root, "role"), "img");
  EXPECT_NE(attr(root, "viewBox"), "");
  ASSERT_EQ(having(x, "title").size(), 1u);
  ASSERT_EQ(having(x, "desc").size(), 1u);
  EXPECT_NE(content(having(x, "title")[0]), "");
  EXPECT_NE(content(having(x, "desc")[0]), "");
  for (xmlNode* n : elements(x)) {
    EXPECT_NE(name(n), "script");
    EXPECT_NE(name(n), "foreignObject");
    for (xmlAttr* a = n->properties; a; a = a->next) {
      std::string key = reinterpret_cast<const char*>(a->name);
      // The attribute's name as libxml2 stores it is checked against href, and its first two
      // letters against the on prefix of event handlers such as onload.
      EXPECT_NE(key, "href") << name(n);
      EXPECT_NE(key.substr(0, 2), "on") << name(n);
    }
  }
}

// Joins, with no separator, the text elements that are direct children of each g.legend. A name
// wrapped into several lines is therefore found by joining those lines.
std::string legendText(const Xml& x) {
  std::string s;
  for (xmlNode* g : having(x, "g", "legend"))
    for (xmlNode* t = g->children; t; t = t->next)
      if (t->type == XML_ELEMENT_NODE && name(t) == "text") s += content(t);
  return s;
}

// ---------------------------------------------------------------------------

TEST(NiceTicks, CoverTheRangeInRoundSteps) {
  struct Case {
    double lo, hi;
    // Examples: {0, 7} steps by 2 from 0 up to 8. {5, 5} widens by one step away from zero to {5,
    // 6}. {-500, -500} widens downward to {-600, -500}.
    std::vector<double> want;  // empty: only the general properties
  } cases[] = {
      {0, 7, {0, 2, 4, 6, 8}},
      {7, 0, {0, 2, 4, 6, 8}},
      {14473, 31364, {10000, 15000, 20000, 25000, 30000, 35000}},
      {-3971.5, -1985.8, {-4000, -3500, -3000, -2500, -2000, -1500}},
      {-7232.9, 0, {-8000, -6000, -4000, -2000, 0}},
      {5, 5, {5, 6}},
      {0, 0, {0, 1}},
      {-500, -500, {-600, -500}},
      {8384, 8384, {8000, 10000}},
      {0.2, 0.7, {0, 1}},
      {0, 1e12, {0, 2e11, 4e11, 6e11, 8e11, 1e12}},
      {0, 1e308, {}},
      {-1e308, 1e308, {}},
      {std::numeric_limits<double>::quiet_NaN(), 10, {0, 2, 4, 6, 8, 10}},
      {0, std::numeric_limits<double>::infinity(), {}},
      {1e300, std::nextafter(1e300, 2e300), {}},
      {1e17, 1e17 + 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " … " << c.hi);
    auto t = NiceTicks(c.lo, c.hi);
    if (!c.want.empty()) {
      EXPECT_EQ(t, c.want);
    }
    ASSERT_GE(t.size(), 2u);
    EXPECT_LE(t.size(), 12u);
    for (double v : t) EXPECT_TRUE(std::isfinite(v));
    // A NaN lo counts as 0, so the expected range is 0 to c.hi. std::min or std::max on NaN would
    // give no usable bound.
    double lo = std::isnan(c.lo) ? 0 : std::min(c.lo, c.hi), hi = std::isnan(c.lo) ? c.hi : std::max(c.lo, c.hi);
    // The bounds are clamped to ±1e300, since NiceTicks caps magnitudes there and cannot cover
    // ±1e308.
    EXPECT_LE(t.front(), std::max(lo, -1e300));
    EXPECT_GE(t.back(), std::min(hi, 1e300));
    double step = t[1] - t[0];
    EXPECT_GE(step, 1);
    EXPECT_LT(t.front(), t.back());
    // The step is compared relative to its size, so ticks near 1e12 or 1e300 may differ by
    // rounding.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], step, step * 1e-9);
  }
}

TEST(CleanText, ReplacesWhatNoChartCanShow) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<script>&\"]]>", "<script>&\"]]>"},  // escaping is the writer's
      {"a\tb\nc\rd", "a b c d"},
      {"a\0b"s, "a\uFFFDb"},
      {"a\x01\x1b[31mb\x7f", "a\uFFFD\uFFFD[31mb\uFFFD"},
      {"\xc2\x85", "\uFFFD"},                 // C1 next line
      {"\xef\xbf\xbe\xef\xbf\xbf", "\uFFFD\uFFFD"},  // not XML characters
      {"\xff\xc3", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\u202Eevil\u2066", "\uFFFDevil\uFFFD"},
      {"Õun šokolaad 😀", "Õun šokolaad 😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanText(c.in), c.want);
  }
}

// Width counts characters, not bytes: "õõõõõ" at width 2 gives lines of two õ. Runs of spaces
// vanish at line ends and shrink to one within a line. Width 0 still yields the word rather than
// looping or dropping it.
TEST(Wrap, CutsAtSpacesAndThroughLongWords) {
  struct Case {
    std::string in;
    size_t width;
    std::vector<std::string> want;
  } cases[] = {
      {"a bb ccc", 4, {"a bb", "ccc"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab cdefghij k", 4, {"ab", "cdef", "ghij", "k"}},
      {"õõõõõ", 2, {"õõ", "õõ", "õ"}},
      {"  a   b ", 10, {"a b"}},
      {"", 5, {}},
      {"x", 0, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Wrap(c.in, c.width), c.want);
  }
}

TEST(Projection, MapsTheResultOntoThePlot) {
  for (const char* file : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(file);
    Analysis a = load(file);
    ASSERT_TRUE(a.Result);
    auto c = Projection(a);
    ASSERT_TRUE(c.ok()) << c.error().message;
    const Rect& p = c->Plot;
    double bottom = p.Y + p.Height;
    ASSERT_EQ(c->Scenarios.size(), a.Result->Scenarios.size());
    EXPECT_EQ(c->BaseYearX, p.X);  // the base year is the first projected year
    EXPECT_EQ(c->X.Ticks.front().Pos, p.X);
    EXPECT_EQ(c->X.Ticks.back().Pos, p.X + p.Width);
    // The first Y tick sits at the plot's bottom and the last at its top, because y grows
    // downwards.
    EXPECT_EQ(c->Y.Ticks.front().Pos, bottom);
    EXPECT_EQ(c->Y.Ticks.back().Pos, p.Y);
    for (size_t i = 0; i < c->Scenarios.size(); ++i) {
      const auto& s = c->Scenarios[i];
      const auto& src = a.Result->Scenarios[i].Series;
      SCOPED_TRACE(s.Name);
      EXPECT_EQ(s.Name, a.Result->Scenarios[i].Name);
      EXPECT_EQ(c->Legend[i].Lines, std::vector<std::string>{s.Name});
      ASSERT_EQ(s.Line.size(), src.size());
      ASSERT_EQ(s.Band.size(), 2 * src.size());
      EXPECT_EQ(s.Line.front().X, p.X);
      EXPECT_EQ(s.Line.back().X, p.X + p.Width);
      for (size_t k = 0; k < src.size(); ++k) {
        // Inverts the vertical mapping. The distance above the bottom, as a share of the height,
        // scales the Y range from Min. The result must give back the central value.
        double value = c->Y.Min + (bottom - s.Line[k].Y) / p.Height * (c->Y.Max - c->Y.Min);
        EXPECT_NEAR(value, src[k].Central, 1e-6);
        const Point& low = s.Band[k];
        // The band lists low points forward and then high points backward, so the high point for
        // year k sits at index size-1-k.
        const Point& high = s.Band[s.Band.size() - 1 - k];
        EXPECT_EQ(low.X, s.Line[k].X);
        EXPECT_EQ(high.X, s.Line[k].X);
        EXPECT_GE(low.Y, s.Line[k].Y);  // y grows downwards
        EXPECT_LE(high.Y, s.Line[k].Y);
        EXPECT_LE(low.Y, bottom);
        EXPECT_GE(high.Y, p.Y);
      }
    }
  }
}

TEST(Projection, EdgeCasesStayOnThePlotAndApart) {
  struct Case {
    const char* what;
    Analysis a;
  } cases[] = {
      {"one scenario", synthetic(1, 2024, 2030, 100, 200, 300)},
      {"horizon 0", synthetic(3, 2024, 2024, 100, 200, 300)},
      {"equal low and high", synthetic(2, 2024, 2029, 500, 500, 500, 0)},
      {"all zero", synthetic(2, 2024, 2026, 0, 0, 0, 0)},
      {"negative values", synthetic(2, 2024, 2030, -900, -500, -100, -50)},
      {"ten scenarios", synthetic(10, 2024, 2030, 1000, 2000, 3000)},
      {"huge values", synthetic(2, 2024, 2026, 1e200, 2e200, 3e200, 1e199)},
      {"far years", synthetic(2, -9000, -8970, 1, 2, 3)},
      {"years at the end of int64", synthetic(2, std::numeric_limits<std::int64_t>::max() - 3,
                                              std::numeric_limits<std::int64_t>::max() - 1, 1, 2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chart = Projection(c.a);
    ASSERT_TRUE(chart.ok()) << chart.error().message;
    const Rect& p = chart->Plot;
    std::set<std::pair<std::string, std::vector<double>>> styles;
    for (const auto& s : chart->Scenarios) {
      styles.insert({s.Style.Colour, s.Style.Dash});
      ASSERT_FALSE(s.Line.empty());
      for (const auto& pts : {s.Line, s.Band})
        for (const Point& pt : pts) {
          // A tolerance of 1e-9 allows for rounding in points that lie exactly on the plot's edge.
          EXPECT_GE(pt.X, p.X - 1e-9);
          EXPECT_LE(pt.X, p.X + p.Width + 1e-9);
          EXPECT_GE(pt.Y, p.Y - 1e-9);
          EXPECT_LE(pt.Y, p.Y + p.Height + 1e-9);
        }
      // A one-year series is drawn as a two-point level line centred on the plot. Per the header,
      // it is a quarter year wide on each side; here it must exceed 10 units.
      if (s.Line.size() == 2 && c.a.Result->Scenarios[0].Series.size() == 1) {
        // One year: a short level line in the middle over a band of some width.
        EXPECT_EQ(s.Line[0].Y, s.Line[1].Y);
        EXPECT_NEAR((s.Line[0].X + s.Line[1].X) / 2, p.X + p.Width / 2, 1e-9);
        EXPECT_GT(s.Line[1].X - s.Line[0].X, 10);
      }
    }
    // A set of (colour, dash) pairs must be as large as the scenario list, so no two scenarios
    // share both.
    EXPECT_EQ(styles.size(), chart->Scenarios.size()) << "two scenarios look alike";
    for (const auto& t : chart->Y.Ticks) EXPECT_TRUE(t.Pos >= p.Y && t.Pos <= p.Y + p.Height);
    std::string svg = ToSVG(*chart);
    Xml x = parse(svg);
    expectAccessibleAndInert(x);
    auto bands = having(x, "polygon", "band"), lines = having(x, "polyline", "line");
    EXPECT_EQ(bands.size(), chart->Scenarios.size());
    EXPECT_EQ(lines.size(), chart->Scenarios.size());
    for (const auto& shapes : {bands, lines})
      for (xmlNode* n : shapes) EXPECT_EQ(attr(n, "points").find_first_not_of("0123456789., -"), std::string::npos);
  }
}

TEST(Projection, TenScenariosDifferInDashAsWellAsColour) {
  auto c = Projection(synthetic(10, 2024, 2030, 1000, 2000, 3000));
  ASSERT_TRUE(c.ok());
  // Neighbours in the legend never share a dash pattern, nor any two of the first six.
  std::set<std::vector<double>> dashes;
  // All of the first six dash patterns must differ, and neighbours must differ in both dash and
  // colour through all ten scenarios.
  for (size_t i = 0; i < 6; ++i) dashes.insert(c->Scenarios[i].Style.Dash);
  EXPECT_EQ(dashes.size(), 6u);
  for (size_t i = 1; i < c->Scenarios.size(); ++i) {
    EXPECT_NE(c->Scenarios[i].Style.Dash, c->Scenarios[i - 1].Style.Dash);
    EXPECT_NE(c->Scenarios[i].Style.Colour, c->Scenarios[i - 1].Style.Colour);
  }
}

TEST(Charts, NoResultOrNoRowsGiveNoChart) {
  Analysis withError;
  withError.ResultErr = "baasstsenaarium puudub";
  Analysis silent;
  Analysis noRows = synthetic(2, 2024, 2030, 1, 2, 3);
  Analysis noScenarios = noRows;
  noScenarios.Result->Scenarios.clear();
  struct Case {
    const char* what;
    const Analysis& a;
    // The cases hold references to the local analyses above, which outlive the loop.
    const char *projection, *sensitivity;  // nullptr: a chart
  } cases[] = {
      {"result error", withError, "baasstsenaarium puudub", "baasstsenaarium puudub"},
      {"no result", silent, "Kvantitatiivset hinnangut pole koostatud.", "Kvantitatiivset hinnangut pole koostatud."},
      {"no sensitivity rows", noRows, nullptr, "tundlikkuse hinnangut pole"},
      {"no scenarios", noScenarios, "prognoosis pole stsenaariume", "tundlikkuse hinnangut pole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Projection(c.a);
    auto s = Sensitivity(c.a);
    EXPECT_EQ(p.ok(), c.projection == nullptr);
    if (c.projection) {
      EXPECT_EQ(p.error().message, c.projection);
    }
    EXPECT_EQ(s.ok(), c.sensitivity == nullptr);
    if (c.sensitivity) {
      EXPECT_EQ(s.error().message, c.sensitivity);
    }
  }
}

TEST(SVG, SampleDocumentsReadBackWithTitleDescBandsAndLegend) {
  for (const char* file : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(file);
    Analysis a = load(file);
    ASSERT_TRUE(a.Result);
    auto c = Projection(a);
    ASSERT_TRUE(c.ok());
    Xml x = parse(ToSVG(*c));
    expectAccessibleAndInert(x);
    std::string title = content(having(x, "title")[0]), desc = content(having(x, "desc")[0]);
    EXPECT_NE(title.find(a.Indicator), std::string::npos) << title;
    const auto& scenarios = a.Result->Scenarios;
    EXPECT_EQ(having(x, "polygon", "band").size(), scenarios.size());
    EXPECT_EQ(having(x, "polyline", "line").size(), scenarios.size());
    std::string legend = legendText(x);
    for (const auto& s : scenarios) {
      EXPECT_NE(legend.find(s.Name), std::string::npos) << s.Name;
      // The description names each scenario with its last year's central value.
      EXPECT_NE(desc.find(s.Name + " " + report::Num(s.Series.back().Central)), std::string::npos) << desc;
    }
  }
}

TEST(SVG, SensitivityPutsTheGreatestSwingOnTop) {
  for (const char* file : {"typical_analysis.json", "rich_analysis.json"}) {
    SCOPED_TRACE(file);
    Analysis a = load(file);
    ASSERT_TRUE(a.Result);
    auto c = Sensitivity(a);
    ASSERT_TRUE(c.ok()) << c.error().message;
    const auto& rows = a.Result->Sensitivity;
    ASSERT_EQ(c->Bars.size(), rows.size());
    for (size_t i = 1; i < c->Bars.size(); ++i) {
      // Bars are ordered by swing, |High - Low|, from largest to smallest. A rising LowBar.Y
      // places each later bar lower on the page.
      EXPECT_GE(std::abs(c->Bars[i - 1].High - c->Bars[i - 1].Low), std::abs(c->Bars[i].High - c->Bars[i].Low));
      EXPECT_GT(c->Bars[i].LowBar.Y, c->Bars[i - 1].LowBar.Y);
    }
    for (const auto& b : c->Bars) {
      // Each bar reaches from the central difference to its end's value.
      double lowEnd = b.LowBar.X == c->CentralX ? b.LowBar.X + b.LowBar.Width : b.LowBar.X;
      double value = c->X.Min + (lowEnd - c->Plot.X) / c->Plot.Width * (c->X.Max - c->X.Min);
      EXPECT_NEAR(value, b.Low, 1e-6);
    }
    Xml x = parse(ToSVG(*c));
    expectAccessibleAndInert(x);
    EXPECT_EQ(having(x, "rect", "low").size(), rows.size());
    EXPECT_EQ(having(x, "rect", "high").size(), rows.size());
    std::string desc = content(having(x, "desc")[0]);
    for (const auto& r : rows) EXPECT_NE(desc.find(r.Title), std::string::npos) << r.Title;
  }
  // In the rich sample the second row swings more than the first.
  auto rich = Sensitivity(load("rich_analysis.json"));
  ASSERT_TRUE(rich.ok());
  // The top bar therefore comes from the second row, whose low end is -1425.3.
  EXPECT_EQ(rich->Bars.front().Low, -1425.3);
}

TEST(SVG, HostileTextsComeOutEscapedAndWhole) {
  const std::string longWord(3000, 'x');
  struct Case {
    std::string text;
  } cases[] = {
      {"<script>alert(1)</script>"},
      {"]]><![CDATA[x"},
      {"\"quoted\" 'single'"},
      {"&amp; & &#0; &lt;"},
      {"nul\0and\x01\x1b[31mcolour\x7f"s},
      {"bad \xff\xfe\xc3 bytes"},
      {"\xef\xbf\xbe not a character"},
      {"\u202Ereversed\u202C"},
      {"<!-- comment --> <?pi x?>"},
      {longWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Analysis a = load("typical_analysis.json");
    ASSERT_TRUE(a.Result);
    // The same text goes into the indicator, the second scenario's name and the first sensitivity
    // title, so the title, legend, desc and bar labels all carry it.
    a.Indicator = c.text;
    a.Result->Scenarios[1].Name = c.text;
    a.Result->Sensitivity[0].Title = c.text;
    std::string clean = CleanText(c.text);
    auto p = Projection(a);
    auto s = Sensitivity(a);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(s.ok());
    for (const std::string& svg : {ToSVG(*p), ToSVG(*s)}) {
      Xml x = parse(svg);
      expectAccessibleAndInert(x);
      // The description holds the text whole, as the reader sees it.
      EXPECT_NE(content(having(x, "desc")[0]).find(clean), std::string::npos);
      for (xmlNode* n : elements(x)) {
        std::string t = content(n);
        // Decoded content of any element may hold no control character except a line feed.
        for (char ch : t) EXPECT_FALSE((unsigned char)ch < 0x20 && ch != '\n') << name(n);
      }
    }
    Xml x = parse(ToSVG(*p));
    std::string legend = legendText(x);
    std::string joined;
    for (const auto& l : p->Legend[1].Lines) joined += l;
    EXPECT_NE(legend.find(joined), std::string::npos);
    // The 3000-byte word must be wrapped into several legend lines that join back to the whole
    // word.
    if (c.text == longWord) {
      EXPECT_EQ(joined, longWord);  // cut into lines, nothing lost
      EXPECT_GT(p->Legend[1].Lines.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace report::chart
