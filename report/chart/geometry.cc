/*
 * Turns an analysis's scenario result into laid-out charts. Projection draws each scenario as a
 * line with a band over the years. Sensitivity draws bars showing how each assumption moves one
 * scenario's difference from the baseline. Both work in a fixed 720-wide space, pass values
 * through finite, take axis ranges from NiceTicks and wrap text with Wrap using estimated
 * character widths. The order of steps matters: the wrapped heading sets where the plot starts,
 * the y axis then fixes the plot rectangle that the x axis, shapes and legend read, and the legend
 * sets the chart's height.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/base/text.h"
#include "report/chart/chart.h"
#include "report/sections/sections.h"

namespace report::chart {

namespace {

namespace text = core::base::text;
using core::base::Error;

constexpr double kWidth = 720;
constexpr double kMargin = 16;
constexpr double kCharWidth = 7;     // a generous average width at font size 12
constexpr double kHeadingChar = 8.5; // the same at the heading's 15 bold
constexpr double kHeadingLine = kHeadingLineHeight;

// Okabe–Ito colours without the yellow, which is too light on white.
constexpr const char* kColours[] = {"#0072B2", "#E69F00", "#009E73", "#D55E00",
                                    "#CC79A7", "#56B4E9", "#000000"};
// Six dash patterns; with seven colours every one of 42 scenarios differs in the pair.
const std::vector<double> kDashes[] = {{}, {9, 4}, {2, 3}, {9, 3, 2, 3}, {14, 4, 4, 4}, {4, 7}};

// Used by resultOf when there is no result and no error text of its own.
constexpr std::string_view kNoProjection = "Kvantitatiivset hinnangut pole koostatud.";

// NaN becomes 0 and infinities become ±1e300, so the difference of any two results, at most 2e300,
// stays finite in the divisions below.
double finite(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -1e300, 1e300);
}

// Colours cycle every 7 and dashes every 6, so index 7 gets colour 0 with dash 1, and a pair first
// repeats at index 42.
Style styleAt(size_t i) {
  return Style{kColours[i % std::size(kColours)], kDashes[i % std::size(kDashes)]};
}

// Rounds up to 1, 2, 5 or 10 times a power of ten: 37 gives base 10 and f 3.7, so the step is 50.
// Anything not above 1, including zero and NaN, gives 1, so no step is ever below 1.
double niceStep(double raw) {
  if (!(raw > 1)) return 1;
  double base = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / base;
  double nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return nice * base;
}

std::string year(std::int64_t y) { return std::to_string(y); }

// The returned pointer points into a.Result, so the analysis must outlive it. A failed result
// yields its cleaned error text, or kNoProjection when that text is empty.
core::base::Result<const core::scenario::Result*> resultOf(const core::analysis::Analysis& a) {
  if (!a.Result) return Error{a.ResultErr.empty() ? std::string(kNoProjection) : CleanText(a.ResultErr)};
  return &*a.Result;
}

// The analysis's own indicator wins; the result's input indicator is the fallback.
std::string indicatorOf(const core::analysis::Analysis& a) {
  std::string s = CleanText(text::TrimSpace(a.Indicator));
  if (s.empty() && a.Result) s = CleanText(text::TrimSpace(a.Result->Inputs.Indicator));
  return s;
}

// A blank name gets a placeholder, so legends and descriptions never show an empty name.
std::string nameOf(std::string_view name) {
  std::string s = CleanText(text::TrimSpace(name));
  return s.empty() ? "(nimetu stsenaarium)" : s;
}

// Ticks of years over [first, last]: every year up to 16 years, else round steps.
std::vector<std::int64_t> yearTicks(std::int64_t first, std::int64_t last) {
  // The span is taken in double so last minus first cannot overflow int64. Spans up to 15 (16
  // years) tick every year. A 40-year span uses niceStep(6.67) = 10. The cap at 1e18 keeps the
  // cast in range.
  double span = double(last) - double(first);
  std::int64_t step = span <= 15 ? 1 : std::int64_t(std::min(niceStep(span / 6), 1e18));
  std::vector<std::int64_t> out;
  // The first multiple of step at or after first; no tick where that leaves the int64 range.
  std::int64_t r = first % step, t = first;
  // C++ remainders keep the sign of first: 1993 with step 5 gives r 3 and t 1995; -1995 with step
  // 10 gives r -5 and t -1990.
  if (r != 0 && __builtin_add_overflow(first, (r > 0 ? step - r : -r), &t)) return {first};
  // At most 40 ticks. An overflowing step ends the loop instead of wrapping around.
  for (int i = 0; i < 40 && t <= last; ++i) {
    out.push_back(t);
    if (__builtin_add_overflow(t, step, &t)) break;
  }
  // Guarantees at least one tick for the axis to draw.
  if (out.empty()) out.push_back(first);
  return out;
}

}  // namespace

// Multiples of a nice step covering [lo, hi] in about five intervals. For 0 and 37, niceStep(7.4)
// = 10 gives 0, 10, 20, 30, 40. Equal ends use a fifth of their size: 100 and 100 give step 20,
// then the widening below gives 100 and 120.
std::vector<double> NiceTicks(double lo, double hi) {
  lo = finite(lo);
  hi = finite(hi);
  if (lo > hi) std::swap(lo, hi);
  double step = lo == hi ? niceStep(std::abs(lo) / 5) : niceStep((hi - lo) / 5);
  // Far from zero a step below the values' precision would add nothing to them.
  step = std::max(step, niceStep(std::max(std::abs(lo), std::abs(hi)) * 1e-12));
  double first = std::floor(lo / step) * step;
  double last = std::ceil(hi / step) * step;
  // Equal ends are widened away from zero: -50 with step 10 becomes -60..-50, and 0 becomes 0..1.
  // This way front() is always below back(), which yPos and xPos divide by.
  if (first == last) {
    if (first < 0) first -= step;
    else last += step;
  }
  // The tick count is clamped to 1..100.
  long n = std::lround((last - first) / step);
  n = std::clamp(n, 1L, 100L);
  std::vector<double> out;
  out.reserve(size_t(n) + 1);
  // The final tick is last itself, not first plus n steps, so back() is the exact ceiling without
  // accumulated rounding.
  for (long i = 0; i <= n; ++i) out.push_back(i == n ? last : first + double(i) * step);
  return out;
}

// Names, titles, indicators and error texts taken from the analysis pass through here before
// layout.
std::string CleanText(std::string_view s) { return text::Neutralize(s, false, true); }

// Greedy wrap counted in characters (CountChars), not bytes; width is forced to at least 1. With
// width 10, "aa bbb cccccccccccc" becomes "aa bbb", "cccccccccc", "cc". Empty input gives no
// lines.
std::vector<std::string> Wrap(std::string_view s, size_t width) {
  width = std::max<size_t>(width, 1);
  std::string clean = CleanText(s);
  std::vector<std::string> lines;
  std::string line;
  size_t lineChars = 0;
  for (std::string_view word : text::SplitSpace(clean)) {
    size_t n = text::CountChars(word);
    // A word joins the open line only if the line, a space and the word all fit.
    if (lineChars > 0 && lineChars + 1 + n <= width) {
      line += ' ';
      line += word;
      lineChars += 1 + n;
      continue;
    }
    if (lineChars > 0) {
      lines.push_back(std::move(line));
      line.clear();
      lineChars = 0;
    }
    // A word wider than the line is cut into pieces of width characters.
    for (size_t i = 0; i < word.size();) {
      size_t start = i;
      size_t k = 0;
      while (i < word.size() && k < width) {
        // Decode moves i past one character, so each piece holds at most width characters and is
        // cut only between characters.
        text::Decode(word, i);
        ++k;
      }
      // Full pieces become lines of their own. The last, shorter piece stays open so the following
      // words can join it.
      if (i < word.size()) {
        lines.emplace_back(word.substr(start, i - start));
      } else {
        line.assign(word.substr(start));
        lineChars = k;
      }
    }
  }
  if (lineChars > 0) lines.push_back(std::move(line));
  return lines;
}

namespace {

// Each scenario's points in year order, values finite, and their extent.
struct Extent {
  // One series per scenario, in r.Scenarios order, so index i matches c.Scenarios[i]. lo and hi
  // start at 0, so zero always lies inside [lo, hi].
  std::vector<std::vector<core::scenario::RangePoint>> series;
  std::int64_t first = 0, last = 0;
  double lo = 0, hi = 0;
};

// Each series is copied and stable-sorted, so points sharing a year keep their input order. With
// no points anywhere, the years fall back to the base year and the values stay 0..0.
Extent extentOf(const core::scenario::Result& r) {
  Extent x;
  bool any = false;
  for (const auto& s : r.Scenarios) {
    auto pts = s.Series;
    std::stable_sort(pts.begin(), pts.end(), [](const auto& p, const auto& q) { return p.Year < q.Year; });
    for (auto& p : pts) {
      p.Low = finite(p.Low);
      p.Central = finite(p.Central);
      p.High = finite(p.High);
      // Only the years need seeding from the first point. Values start at 0, which keeps zero in
      // range.
      x.first = any ? std::min(x.first, p.Year) : p.Year;
      x.last = any ? std::max(x.last, p.Year) : p.Year;
      x.lo = std::min({x.lo, p.Low, p.Central, p.High});
      x.hi = std::max({x.hi, p.Low, p.Central, p.High});
      any = true;
    }
    x.series.push_back(std::move(pts));
  }
  if (!any) x.first = x.last = r.BaseYear;
  return x;
}

// The bottom edge of the plot.
double bottomOf(const ProjectionChart& c) { return c.Plot.Y + c.Plot.Height; }

double yPos(const ProjectionChart& c, double v) {
  // Y.Min maps to the plot's bottom edge and Y.Max to its top, because SVG y grows downward.
  // Example: plot y 100, height 260, axis 0..40, value 10 gives 360 - 65 = 295.
  return bottomOf(c) - (v - c.Y.Min) / (c.Y.Max - c.Y.Min) * c.Plot.Height;
}

// Years far from zero can be too close for a double to tell apart: then all stand in the middle.
double xPos(const ProjectionChart& c, double y) {
  const double x0 = c.X.Min, x1 = c.X.Max;
  return x1 > x0 ? c.Plot.X + (y - x0) / (x1 - x0) * c.Plot.Width : c.Plot.X + c.Plot.Width / 2;
}

// The y axis: persons, from zero or below; it places the plot beside its labels.
void yAxis(ProjectionChart& c, double lo, double hi) {
  // Must run before xAxis and the shapes, since it sets c.Plot, Y.Min and Y.Max. The title is
  // counted with the tick labels because both are right-aligned at Plot.X - 8. Seven-character
  // labels give left = 16 + 49 + 10 = 75 and a plot width of 621. The label room is capped at 40%
  // of the width.
  c.Y.Title = "inimest";
  auto yt = NiceTicks(lo, hi);
  c.Y.Min = yt.front();
  c.Y.Max = yt.back();
  size_t labelChars = text::CountChars(c.Y.Title);
  for (double v : yt) {
    // Pos is a placeholder until the plot rectangle exists. The loop below fills it in.
    c.Y.Ticks.push_back({v, 0, report::Num(v), {}});
    labelChars = std::max(labelChars, text::CountChars(c.Y.Ticks.back().Label));
  }
  double left = kMargin + std::min(double(labelChars) * kCharWidth, kWidth * 0.4) + 10;
  // The plot starts 40 below the heading's last line, so a longer title pushes everything down.
  double top = c.HeadingAt.Y + double(c.Heading.size() - 1) * kHeadingLine + 40;
  c.Plot = {left, top, kWidth - 24 - left, 260};
  for (auto& t : c.Y.Ticks) {
    t.Pos = yPos(c, t.Value);
    // The +4 lowers the baseline so the label sits about level with its grid line.
    t.LabelAt = {c.Plot.X - 8, t.Pos + 4};
  }
  c.Y.TitleAt = {c.Plot.X - 8, c.Plot.Y - 14};
}

// The x axis: years, the first and last at the plot's edges; one year sits in
// the middle. The base year is marked when it lies among them.
void xAxis(ProjectionChart& c, std::int64_t first, std::int64_t last, std::int64_t baseYear) {
  double x0 = double(first), x1 = double(last);
  // A single year gets a one-year range, so xPos has a nonzero span and the year lands in the
  // middle.
  if (first == last) x0 -= 0.5, x1 += 0.5;
  c.X.Min = x0;
  c.X.Max = x1;
  const double bottom = bottomOf(c);
  for (std::int64_t t : yearTicks(first, last))
    c.X.Ticks.push_back({double(t), xPos(c, double(t)), year(t), {xPos(c, double(t)), bottom + 19}});

  if (baseYear >= first && baseYear <= last) {
    c.BaseYearX = xPos(c, double(baseYear));
    c.BaseYearLabel = "baasaasta";
    // The label is kept at least 48 from the edge so a middle-anchored label near the left does
    // not run off the chart.
    c.BaseYearLabelAt = {std::max(c.BaseYearX, kMargin + 32), bottom + 34};
  }
}

// The Band polygon runs along the low values left to right, then back along the high values right
// to left. With no points, both loops skip and Line stays empty, so the SVG writer skips that
// scenario. With one year and a range of year ± 0.5, the band spans the middle half of the plot.
ScenarioShape scenarioShape(const ProjectionChart& c, std::string_view name, size_t i,
                            const std::vector<core::scenario::RangePoint>& pts) {
  ScenarioShape sh;
  sh.Name = nameOf(name);
  sh.Style = styleAt(i);
  if (pts.size() == 1) {
    // One year: a band a quarter of a year wide on each side, the central value across it.
    double xa = xPos(c, double(pts[0].Year) - 0.25), xb = xPos(c, double(pts[0].Year) + 0.25);
    sh.Band = {{xa, yPos(c, pts[0].Low)}, {xb, yPos(c, pts[0].Low)}, {xb, yPos(c, pts[0].High)},
               {xa, yPos(c, pts[0].High)}};
    sh.Line = {{xa, yPos(c, pts[0].Central)}, {xb, yPos(c, pts[0].Central)}};
  } else {
    for (const auto& p : pts) {
      sh.Band.push_back({xPos(c, double(p.Year)), yPos(c, p.Low)});
      sh.Line.push_back({xPos(c, double(p.Year)), yPos(c, p.Central)});
    }
    for (auto p = pts.rbegin(); p != pts.rend(); ++p) sh.Band.push_back({xPos(c, double(p->Year)), yPos(c, p->High)});
  }
  return sh;
}

// The legend under the plot: swatch, name, the last year's central value at
// the right; it sets the chart's height.
void projectionLegend(ProjectionChart& c, const std::vector<std::vector<core::scenario::RangePoint>>& series) {
  // The legend starts 52 below the plot, below the tick labels (+19) and the base-year label
  // (+34). values[i] lines up with c.Scenarios[i] because both follow r.Scenarios.
  double y = bottomOf(c) + 52;
  std::vector<std::string> values;
  size_t valueChars = 0;
  for (const auto& pts : series) {
    values.push_back(pts.empty() ? "andmed puuduvad" : year(pts.back().Year) + ": " + report::Num(pts.back().Central));
    valueChars = std::max(valueChars, text::CountChars(values.back()));
  }
  double nameX = kMargin + 46;
  // The value column takes up to 40 characters. With 12-character values, the name width is 720 -
  // 16 - 62 - 84 - 16 = 542, which wraps at 77 characters. The name width never drops below 100.
  double nameWidth = kWidth - kMargin - nameX - std::min(double(valueChars), 40.0) * kCharWidth - 16;
  for (size_t i = 0; i < c.Scenarios.size(); ++i) {
    LegendEntry e;
    e.Swatch = {kMargin, y, kSwatchWidth, kSwatchHeight};
    e.TextAt = {nameX, y + 10};
    e.ValueAt = {kWidth - kMargin, y + 10};
    e.Lines = Wrap(c.Scenarios[i].Name, size_t(std::max(nameWidth, 100.0) / kCharWidth));
    e.Value = values[i];
    e.Style = c.Scenarios[i].Style;
    // Each entry is as tall as its wrapped name plus 8, so long names push later entries down.
    y += double(e.Lines.size()) * kLineHeight + 8;
    c.Legend.push_back(std::move(e));
  }
  c.Height = y + kMargin;
}

// What the projection chart shows, in sentences.
std::string projectionDescription(const ProjectionChart& c, const Extent& x, const std::string& ind,
                                  const std::string& years, std::int64_t baseYear) {
  // Becomes the SVG desc. The base-year sentence appears only when xAxis marked that year. A
  // scenario ending before the overall last year gets its own year in brackets.
  std::string d = "Joonis näitab ";
  d += ind.empty() ? std::string("prognoosi") : "näitaja „" + ind + "“ prognoosi";
  d += x.first == x.last ? " aastaks " + years : " aastateks " + years;
  d += ": iga stsenaariumi keskmine hinnang on joon ja vahemik madalast kõrge hinnanguni varjutatud ala.";
  if (!c.BaseYearLabel.empty()) d += " Baasaasta on " + year(baseYear) + ".";
  d += " Keskmine hinnang aastal " + year(x.last) + ": ";
  for (size_t i = 0; i < c.Scenarios.size(); ++i) {
    if (i > 0) d += "; ";
    d += c.Scenarios[i].Name;
    const auto& pts = x.series[i];
    if (pts.empty()) d += " – andmed puuduvad";
    else if (pts.back().Year != x.last) d += " (aastal " + year(pts.back().Year) + ") " + report::Num(pts.back().Central);
    else d += " " + report::Num(pts.back().Central);
  }
  d += ".";
  return d;
}

}  // namespace

// Fails when there is no result or no scenarios.
core::base::Result<ProjectionChart> Projection(const core::analysis::Analysis& a) {
  auto res = resultOf(a);
  if (!res) return res.error();
  const core::scenario::Result& r = **res;
  if (r.Scenarios.empty()) return Error{"prognoosis pole stsenaariume"};

  const Extent x = extentOf(r);
  ProjectionChart c;
  c.Width = kWidth;
  std::string ind = indicatorOf(a);
  std::string years = x.first == x.last ? year(x.first) : year(x.first) + "–" + year(x.last);
  c.Title = (ind.empty() ? std::string("Prognoos") : "Prognoos: " + ind) + ", " + years;
  // (720 - 32) / 8.5 gives a wrap width of 80 characters.
  c.Heading = Wrap(c.Title, size_t((kWidth - 2 * kMargin) / kHeadingChar));
  c.HeadingAt = {kMargin, 28};

  // yAxis must come first: xAxis, scenarioShape and projectionLegend all read the plot rectangle
  // it sets.
  yAxis(c, x.lo, x.hi);
  xAxis(c, x.first, x.last, r.BaseYear);
  for (size_t i = 0; i < r.Scenarios.size(); ++i) {
    c.Scenarios.push_back(scenarioShape(c, r.Scenarios[i].Name, i, x.series[i]));
  }
  projectionLegend(c, x.series);
  c.Description = projectionDescription(c, x, ind, years, r.BaseYear);
  return c;
}

namespace {

// Uses only Plot.X and Plot.Width, so it works while Plot.Height is still 0.
double xPos(const SensitivityChart& c, double x) {
  return c.Plot.X + (x - c.X.Min) / (c.X.Max - c.X.Min) * c.Plot.Width;
}

constexpr double kLabelColumn = 200;
// Space between the label column and the plot, kept for value labels of bars ending near the left
// edge.
constexpr double kValueRoom = 64;

// One assumption's bar from the row's top y, its ends labelled.
SensitivityBar sensitivityBar(const SensitivityChart& c, const core::scenario::Sensitivity& row, double y) {
  // The title falls back to the key, then to a placeholder.
  SensitivityBar b;
  std::string title = CleanText(text::TrimSpace(row.Title));
  if (title.empty()) title = CleanText(text::TrimSpace(row.Key));
  if (title.empty()) title = "(nimetu eeldus)";
  b.Lines = Wrap(title, size_t(kLabelColumn / kCharWidth));
  // A row is at least 32 tall and grows by kLineHeight per wrapped line plus 12. Sensitivity
  // repeats this formula to step y, so the two must stay the same.
  double rowHeight = std::max(32.0, double(b.Lines.size()) * kLineHeight + 12);
  double mid = y + rowHeight / 2;
  // The label block is raised by half its extra lines so it stays centred on the row.
  b.LabelAt = {kMargin + kLabelColumn, mid + 4 - double(b.Lines.size() - 1) * kLineHeight / 2};
  b.Low = row.Low;
  b.High = row.High;
  double xl = xPos(c, row.Low), xh = xPos(c, row.High);
  // Both bars start at CentralX and run to their own end. They are 18 tall and centred on mid, so
  // they lie in the same row.
  b.LowBar = {std::min(c.CentralX, xl), mid - 9, std::abs(xl - c.CentralX), 18};
  b.HighBar = {std::min(c.CentralX, xh), mid - 9, std::abs(xh - c.CentralX), 18};
  b.LowLabel = report::Num(row.Low);
  b.HighLabel = report::Num(row.High);
  // The end further left gets its label on the left; equal ends put the low one there.
  bool lowLeft = xl <= xh;
  // Labels sit 4 outside the outermost of both ends and the central line, so they never overlap a
  // bar.
  double leftEnd = std::min({xl, xh, c.CentralX}) - 4, rightEnd = std::max({xl, xh, c.CentralX}) + 4;
  b.LowLabelAt = {lowLeft ? leftEnd : rightEnd, mid + 4};
  b.HighLabelAt = {lowLeft ? rightEnd : leftEnd, mid + 4};
  return b;
}

// What the sensitivity chart shows, in sentences.
std::string sensitivityDescription(const SensitivityChart& c, const std::string& name, std::int64_t endYear,
                                   double central) {
  // Becomes the SVG desc. Bars are listed in their sorted order, with each title's wrapped lines
  // joined again by spaces.
  std::string d = "Joonis näitab, kui palju muutub stsenaariumi „" + name + "“ erinevus baasstsenaariumist aastal " +
                  year(endYear) +
                  ", kui üks eeldus on oma vahemiku madalas või kõrges otsas ja teised keskmisel väärtusel; "
                  "suurima mõjuga eeldus on ülal. Keskmine erinevus on " +
                  report::Num(central) + ". ";
  for (size_t i = 0; i < c.Bars.size(); ++i) {
    if (i > 0) d += "; ";
    std::string title;
    for (const auto& l : c.Bars[i].Lines) title += (title.empty() ? "" : " ") + l;
    d += title + ": madal " + c.Bars[i].LowLabel + ", kõrge " + c.Bars[i].HighLabel;
  }
  d += ".";
  return d;
}

}  // namespace

core::base::Result<SensitivityChart> Sensitivity(const core::analysis::Analysis& a) {
  auto res = resultOf(a);
  if (!res) return res.error();
  const core::scenario::Result& r = **res;
  // This check guarantees rows[0] exists below.
  if (r.Sensitivity.empty()) return Error{"tundlikkuse hinnangut pole"};

  // The first scenario of kind "sekkumine" supplies the centre, end year and name. Without one,
  // the centre is the midpoint of the largest-swing row.
  const core::scenario::ScenarioResult* v = nullptr;
  for (const auto& s : r.Scenarios)
    if (s.Kind == "sekkumine") {
      v = &s;
      break;
    }
  auto rows = r.Sensitivity;
  for (auto& row : rows) {
    row.Low = finite(row.Low);
    row.High = finite(row.High);
    row.Swing = std::abs(row.High - row.Low);
  }
  // Sorted by falling swing, so the largest effect is drawn on top. Ties keep their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.Swing > y.Swing; });
  double central = v ? finite(v->Diff.Central) : (rows[0].Low + rows[0].High) / 2;
  // An end year of 0 counts as unset and falls back to the base year plus the horizon.
  std::int64_t endYear = v && v->End.Year != 0 ? v->End.Year : r.BaseYear + r.Inputs.Horizon;
  std::string name = v ? nameOf(v->Name) : std::string("sekkumine");

  SensitivityChart c;
  c.Width = kWidth;
  c.Title = "Tundlikkus: stsenaariumi „" + name + "“ erinevus baasstsenaariumist aastal " + year(endYear);
  c.Heading = Wrap(c.Title, size_t((kWidth - 2 * kMargin) / kHeadingChar));
  c.HeadingAt = {kMargin, 28};
  c.LowStyle = {kColours[0], {}};
  c.HighStyle = {kColours[1], {}};

  // Zero and the centre are in the range, so the zero grid line and the central marker fall inside
  // the axis.
  double lo = std::min(0.0, central), hi = std::max(0.0, central);
  for (const auto& row : rows) {
    lo = std::min({lo, row.Low, row.High});
    hi = std::max({hi, row.Low, row.High});
  }
  auto xt = NiceTicks(lo, hi);
  c.X.Min = xt.front();
  c.X.Max = xt.back();
  c.X.Title = "erinevus baasstsenaariumist, inimest";

  // left = 16 + 200 + 12 + 64 = 292 and the plot width is 720 - 64 - 8 - 292 = 356.
  double left = kMargin + kLabelColumn + 12 + kValueRoom;
  double top = c.HeadingAt.Y + double(c.Heading.size() - 1) * kHeadingLine + 48;
  // The height stays 0 until the rows are laid out below.
  c.Plot = {left, top, kWidth - kValueRoom - 8 - left, 0};
  c.CentralX = xPos(c, central);
  c.CentralLabel = "keskmine: " + report::Num(central);
  c.CentralLabelAt = {c.CentralX, top - 10};

  double y = top;
  for (const auto& row : rows) {
    c.Bars.push_back(sensitivityBar(c, row, y));
    // Steps by the same row height that sensitivityBar used, so each row starts where the previous
    // one ends.
    y += std::max(32.0, double(c.Bars.back().Lines.size()) * kLineHeight + 12);
  }
  c.Plot.Height = y - top;
  double bottom = y;
  // Ticks come after the rows because their labels hang below the last bar.
  for (double t : xt) c.X.Ticks.push_back({t, xPos(c, t), report::Num(t), {xPos(c, t), bottom + 19}});
  c.X.TitleAt = {c.Plot.X + c.Plot.Width, bottom + 36};

  double ly = bottom + 52;
  // Two fixed entries. ToSVG fills entry 0 solid in the low colour and the rest with the hatch, so
  // this order must match.
  c.Legend.push_back({{kMargin, ly, kSwatchWidth, kSwatchHeight}, {"eelduse madal väärtus"}, {kMargin + 46, ly + 10}, "", {}, c.LowStyle});
  c.Legend.push_back({{kMargin + 260, ly, kSwatchWidth, kSwatchHeight}, {"eelduse kõrge väärtus (viirutatud)"}, {kMargin + 306, ly + 10}, "", {}, c.HighStyle});
  c.Height = ly + kLineHeight + kMargin;
  c.Description = sensitivityDescription(c, name, endYear, central);
  return c;
}

}  // namespace report::chart
