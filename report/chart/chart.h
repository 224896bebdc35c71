// Charts of the projection: their geometry as plain records (read by the SVG
// writer and by the desktop view alike, so both draw the same picture) and
// the SVG documents drawn from it. Every text in a record is already clean
// (valid UTF-8, no control characters); coordinates are SVG user units with
// the origin at the top left and y growing downwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/result.h"

namespace report::chart {

// Sizes every drawing of a chart uses: the body text, the heading, the tick
// and bar labels, and the distance between the baselines of wrapped lines.
inline constexpr double kFontSize = 12, kHeadingFontSize = 15, kSmallFontSize = 11;
inline constexpr double kLineHeight = 16, kHeadingLineHeight = 20;
// The legend's swatch and the central line's width.
inline constexpr double kSwatchWidth = 36, kSwatchHeight = 12, kLineWidth = 2.5;
// Opacity of a scenario's band fill.
inline constexpr double kBandOpacity = 0.14;

// A point in chart coordinates.
struct Point {
  double X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An axis-aligned rectangle in chart coordinates.
struct Rect {
  double X = 0, Y = 0, Width = 0, Height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One tick of an axis: its value, its position along the axis (x for a
// horizontal axis, y for a vertical one) and its label's baseline point (text
// centred there under a horizontal axis, ending there left of a vertical one).
struct Tick {
  double Value = 0, Pos = 0;
  std::string Label;
  Point LabelAt;
  friend bool operator==(const Tick&, const Tick&) = default;
};

// An axis: the value range it spans (the first and last tick), its ticks and
// its title (italic, the text ending at TitleAt; none when empty).
struct Axis {
  double Min = 0, Max = 0;
  std::vector<Tick> Ticks;
  std::string Title;
  Point TitleAt;
  friend bool operator==(const Axis&, const Axis&) = default;
};

// How one data series is told apart: a colour ("#rrggbb") and a dash pattern
// (SVG stroke-dasharray lengths; empty for a solid line).
struct Style {
  std::string Colour;
  std::vector<double> Dash;
  friend bool operator==(const Style&, const Style&) = default;
};

// One legend entry: its swatch (kSwatchWidth × kSwatchHeight), the name in
// lines from the first line's baseline TextAt down by kLineHeight, and a value
// whose text ends at ValueAt (none when empty).
struct LegendEntry {
  Rect Swatch;
  std::vector<std::string> Lines;
  Point TextAt;
  std::string Value;
  Point ValueAt;
  chart::Style Style;
  friend bool operator==(const LegendEntry&, const LegendEntry&) = default;
};

// One scenario in the projection chart: the band from low to high as a closed
// polygon (the low points left to right, then the high points right to left)
// and the central values as a polyline left to right.
struct ScenarioShape {
  std::string Name;
  chart::Style Style;
  std::vector<Point> Band;
  std::vector<Point> Line;
  friend bool operator==(const ScenarioShape&, const ScenarioShape&) = default;
};

// The projection chart: years on the x axis, persons on the y axis.
struct ProjectionChart {
  double Width = 0, Height = 0;
  std::string Title;                    // the document's title
  std::string Description;              // what the chart shows, in sentences
  std::vector<std::string> Heading;     // the visible heading (bold), in lines kHeadingLineHeight apart
  Point HeadingAt;                      // baseline of the heading's first line
  Rect Plot;
  Axis X, Y;                            // X.Ticks at Plot's bottom, Y.Ticks at its left
  std::vector<ScenarioShape> Scenarios; // in the result's order
  double BaseYearX = 0;                 // the base year's vertical line
  std::string BaseYearLabel;            // empty when the base year lies outside the x axis
  Point BaseYearLabelAt;                // under the year's tick label, text centred here (italic, small)
  std::vector<LegendEntry> Legend;      // one per scenario, same order
  friend bool operator==(const ProjectionChart&, const ProjectionChart&) = default;
};

// One bar of the sensitivity chart: the assumption's title in lines and the
// intervention's difference with the assumption at its low and high end.
struct SensitivityBar {
  std::vector<std::string> Lines;
  Point LabelAt;          // baseline of the first title line, text ending here; kLineHeight apart
  double Low = 0, High = 0;
  Rect LowBar, HighBar;   // from the central difference to each end
  std::string LowLabel, HighLabel;
  Point LowLabelAt, HighLabelAt;  // small text ending here when left of CentralX, else starting here
  friend bool operator==(const SensitivityBar&, const SensitivityBar&) = default;
};

// The sensitivity chart (a tornado): one bar per assumption, greatest swing on top.
struct SensitivityChart {
  double Width = 0, Height = 0;
  std::string Title, Description;
  std::vector<std::string> Heading;
  Point HeadingAt;
  Rect Plot;
  Axis X;                        // ticks at Plot's bottom
  double CentralX = 0;           // the central difference's vertical line
  std::string CentralLabel;
  Point CentralLabelAt;          // small text centred here
  std::vector<SensitivityBar> Bars;
  Style LowStyle, HighStyle;     // the high end's bars are hatched besides
  std::vector<LegendEntry> Legend;  // the low end, then the high end
  friend bool operator==(const SensitivityChart&, const SensitivityChart&) = default;
};

// Tick values for an axis over [lo, hi]: steps of 1, 2 or 5 times a power of
// ten and never below 1, from a multiple of the step at or below lo to one at
// or above hi, about five steps apart; at least two ticks. When lo equals hi
// the range widens by one step on the side away from zero (0 gives 0 and 1).
// Values that are not finite count as 0; magnitudes above 1e300 as 1e300.
std::vector<double> NiceTicks(double lo, double hi);

// The text fit for a chart: invalid UTF-8 bytes, control characters (C0, DEL,
// C1), the characters XML cannot hold and bidirectional controls each become
// U+FFFD; line breaks and tabs a space.
std::string CleanText(std::string_view s);

// The clean text cut into lines of at most width characters: at spaces where
// it can, through a word longer than width otherwise. No line is empty; an
// empty text gives no lines.
std::vector<std::string> Wrap(std::string_view s, size_t width);

// The projection chart of the analysis's result. Fails with the analysis's
// ResultErr (or "Kvantitatiivset hinnangut pole koostatud." when that is empty)
// without a result, and with "prognoosis pole stsenaariume" without scenarios.
// A scenario with one year gets a band a quarter of a year wide on each side.
[[nodiscard]] core::base::Result<ProjectionChart> Projection(const core::analysis::Analysis& a);

// The sensitivity chart of the analysis's result. Fails like Projection without
// a result, and with "tundlikkuse hinnangut pole" without sensitivity rows.
[[nodiscard]] core::base::Result<SensitivityChart> Sensitivity(const core::analysis::Analysis& a);

// The chart as a standalone SVG document (UTF-8, with title, desc, role="img"
// and a viewBox; no script, no external references). Same chart, same bytes.
std::string ToSVG(const ProjectionChart& c);
std::string ToSVG(const SensitivityChart& c);

}  // namespace report::chart
