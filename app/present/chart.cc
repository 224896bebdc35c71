#include <algorithm>
#include <cmath>

#include "app/present/present.h"
#include "core/base/text.h"
#include "report/chart/chart.h"

namespace app::present {

namespace {

namespace chart = report::chart;

// The sizes report/chart lays its texts out with: the outer margin, the
// average width of a character in the body text and in the heading.
constexpr double kMargin = 16, kCharWidth = 7, kHeadingChar = 8.5;
// Room right of the plot, and from the legend's swatch to its name.
constexpr double kRightRoom = 24, kNameX = kMargin + 46;

}  // namespace

chart::ProjectionChart FitChart(const chart::ProjectionChart& c, double width) {
  if (!(width < c.Width)) return c;
  width = std::max(width, kNarrowestChart);
  chart::ProjectionChart f = c;
  f.Width = width;
  f.Heading = chart::Wrap(c.Title, size_t((width - 2 * kMargin) / kHeadingChar));
  const double dy = (double(f.Heading.size()) - double(c.Heading.size())) * chart::kHeadingLineHeight;

  // The y labels keep their column; the plot takes the rest.
  size_t labelChars = core::base::text::CountChars(c.Y.Title);
  for (const chart::Tick& t : c.Y.Ticks) labelChars = std::max(labelChars, core::base::text::CountChars(t.Label));
  const double left = kMargin + std::min(double(labelChars) * kCharWidth, width * 0.4) + 10;
  const double plotWidth = std::max(width - kRightRoom - left, 1.0);
  const double plotHeight = std::clamp(plotWidth * 0.75, std::min(160.0, c.Plot.Height), c.Plot.Height);
  f.Plot = {left, c.Plot.Y + dy, plotWidth, plotHeight};
  const double oldBottom = c.Plot.Y + c.Plot.Height, bottom = f.Plot.Y + f.Plot.Height;

  auto x = [&](double v) {
    return c.Plot.Width > 0 ? f.Plot.X + (v - c.Plot.X) / c.Plot.Width * f.Plot.Width : f.Plot.X + f.Plot.Width / 2;
  };
  auto y = [&](double v) {
    return c.Plot.Height > 0 ? f.Plot.Y + (v - c.Plot.Y) / c.Plot.Height * f.Plot.Height : bottom;
  };
  auto below = [&](double v) { return v - oldBottom + bottom; };  // what stands under the plot

  for (chart::Tick& t : f.Y.Ticks) {
    t.Pos = y(t.Pos);
    t.LabelAt = {left - 8, t.Pos + 4};
  }
  f.Y.TitleAt = {left - 8, f.Plot.Y - 14};

  // Only every step-th x label, so that neighbours keep a gap of a character or more.
  size_t xChars = 0;
  for (const chart::Tick& t : c.X.Ticks) xChars = std::max(xChars, core::base::text::CountChars(t.Label));
  for (chart::Tick& t : f.X.Ticks) {
    t.Pos = x(t.Pos);
    t.LabelAt = {t.Pos, below(t.LabelAt.Y)};
  }
  if (f.X.Ticks.size() > 1) {
    const double gap = (f.X.Ticks.back().Pos - f.X.Ticks.front().Pos) / double(f.X.Ticks.size() - 1);
    const double need = double(xChars + 1) * kCharWidth;
    const size_t step = gap > 0 ? size_t(std::ceil(need / gap)) : f.X.Ticks.size();
    for (size_t i = 0; i < f.X.Ticks.size(); ++i) {
      if (step > 1 && i % step != 0) f.X.Ticks[i].Label.clear();
    }
  }
  f.X.TitleAt = {x(c.X.TitleAt.X), below(c.X.TitleAt.Y)};

  f.BaseYearX = x(c.BaseYearX);
  f.BaseYearLabelAt = {std::max(f.BaseYearX, kMargin + 32), below(c.BaseYearLabelAt.Y)};

  for (chart::ScenarioShape& s : f.Scenarios) {
    for (chart::Point& p : s.Band) p = {x(p.X), y(p.Y)};
    for (chart::Point& p : s.Line) p = {x(p.X), y(p.Y)};
  }

  // The legend under the plot, its names wrapped to the room left of the values.
  size_t valueChars = 0;
  for (const chart::LegendEntry& e : c.Legend) valueChars = std::max(valueChars, core::base::text::CountChars(e.Value));
  const double nameWidth = width - kMargin - kNameX - std::min(double(valueChars), 40.0) * kCharWidth - 16;
  double at = bottom + 52;
  for (size_t i = 0; i < f.Legend.size(); ++i) {
    chart::LegendEntry& e = f.Legend[i];
    e.Swatch.Y = at;
    e.TextAt = {kNameX, at + 10};
    e.ValueAt = {width - kMargin, at + 10};
    e.Lines = chart::Wrap(i < c.Scenarios.size() ? c.Scenarios[i].Name : "", size_t(std::max(nameWidth, 70.0) / kCharWidth));
    at += double(std::max<size_t>(e.Lines.size(), 1)) * chart::kLineHeight + 8;
  }
  f.Height = at + kMargin;
  return f;
}

}  // namespace app::present
