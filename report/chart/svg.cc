/*
 * Serialises the laid-out charts into standalone SVG documents by appending to one string in paint
 * order: background, heading, grid, axes, data, legend, so later elements draw over earlier ones.
 * Every coordinate goes through n and every piece of text through esc, and positions are used
 * exactly as the layout set them. The title and desc get ids built from the id argument, and the
 * svg element names them in aria-labelledby.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "report/chart/chart.h"
#include "report/markup/markup.h"

namespace report::chart {

namespace {

constexpr std::string_view kFont = "DejaVu Sans, Arial, Helvetica, sans-serif";
constexpr std::string_view kInk = "#1a1a1a";
constexpr std::string_view kGrid = "#d9d9d9";
constexpr std::string_view kAxis = "#595959";

// A coordinate with at most two decimals, without trailing zeros ("12.5", "-3", "0").
std::string n(double v) {
  if (!std::isfinite(v)) v = 0;
  // Fixed notation with two decimals needs at most about 312 characters for any finite double, so
  // 400 always suffices.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  // Zeros are trimmed only after a dot, so "120" keeps its zeros while "12.50" becomes "12.5".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.001 formats as "-0.00", which trims to "-0".
  if (s == "-0") s = "0";
  return s;
}

// Text for XML content and attribute values: clean (see CleanText) and escaped.
std::string esc(std::string_view s) { return markup::Escape(s, {.one_line = true, .xml_apostrophe = true}); }

// An empty pattern adds no attribute, so the line stays solid. {9, 4} gives ' stroke-dasharray="9
// 4"'; the leading space lets it be appended to an attribute list.
std::string dash(const Style& s) {
  if (s.Dash.empty()) return "";
  std::string out = " stroke-dasharray=\"";
  for (size_t i = 0; i < s.Dash.size(); ++i) out += (i ? " " : "") + n(s.Dash[i]);
  return out + "\"";
}

// The "x,y x,y" form used by polygon and polyline points.
std::string points(const std::vector<Point>& ps) {
  std::string out;
  for (size_t i = 0; i < ps.size(); ++i) out += (i ? " " : "") + n(ps[i].X) + "," + n(ps[i].Y);
  return out;
}

// "start" is the SVG default, so it is left out. extra must begin with a space. Only s is escaped.
void text(std::string& o, Point at, std::string_view anchor, std::string_view s, std::string_view extra = "") {
  o += "<text x=\"" + n(at.X) + "\" y=\"" + n(at.Y) + "\"";
  if (anchor != "start") o += " text-anchor=\"" + std::string(anchor) + "\"";
  o += std::string(extra) + ">" + esc(s) + "</text>\n";
}

void line(std::string& o, double x1, double y1, double x2, double y2, std::string_view colour,
          std::string_view extra = "") {
  o += "<line x1=\"" + n(x1) + "\" y1=\"" + n(y1) + "\" x2=\"" + n(x2) + "\" y2=\"" + n(y2) + "\" stroke=\"" +
       std::string(colour) + "\"" + std::string(extra) + "/>\n";
}

void rect(std::string& o, const Rect& r, std::string_view attrs) {
  o += "<rect x=\"" + n(r.X) + "\" y=\"" + n(r.Y) + "\" width=\"" + n(r.Width) + "\" height=\"" + n(r.Height) +
       "\" " + std::string(attrs) + "/>\n";
}

// The document's head: prolog, svg element, title, desc and a white background.
void open(std::string& o, std::string_view id, double w, double h, std::string_view title, std::string_view desc) {
  std::string sid(id);
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + n(w) + "\" height=\"" + n(h) +
       "\" viewBox=\"0 0 " + n(w) + " " + n(h) + "\" role=\"img\" aria-labelledby=\"" + sid + "-pealkiri " + sid +
       "-kirjeldus\" font-family=\"" + std::string(kFont) + "\" font-size=\"" + n(kFontSize) + "\">\n";
  o += "<title id=\"" + sid + "-pealkiri\">" + esc(title) + "</title>\n";
  o += "<desc id=\"" + sid + "-kirjeldus\">" + esc(desc) + "</desc>\n";
  rect(o, {0, 0, w, h}, "fill=\"#ffffff\"");
}

void heading(std::string& o, const std::vector<std::string>& lines, Point at) {
  o += "<g class=\"heading\" font-size=\"" + n(kHeadingFontSize) + "\" font-weight=\"bold\" fill=\"" +
       std::string(kInk) + "\">\n";
  // The spacing uses kHeadingLineHeight, the same value the layout used to push the plot below the
  // heading.
  for (size_t i = 0; i < lines.size(); ++i) text(o, {at.X, at.Y + double(i) * kHeadingLineHeight}, "start", lines[i]);
  o += "</g>\n";
}

void legendText(std::string& o, const LegendEntry& e) {
  for (size_t i = 0; i < e.Lines.size(); ++i)
    text(o, {e.TextAt.X, e.TextAt.Y + double(i) * kLineHeight}, "start", e.Lines[i]);
  if (!e.Value.empty()) text(o, e.ValueAt, "end", e.Value);
}

void axisTitle(std::string& o, const Axis& a) {
  if (!a.Title.empty()) text(o, a.TitleAt, "end", a.Title, " font-style=\"italic\"");
}

std::string small() { return " font-size=\"" + n(kSmallFontSize) + "\""; }

}  // namespace

std::string ToSVG(const ProjectionChart& c) {
  std::string o;
  // Reserving space reduces reallocations while the string grows.
  o.reserve(8192);
  open(o, "prognoos", c.Width, c.Height, c.Title, c.Description);
  heading(o, c.Heading, c.HeadingAt);
  const Rect& p = c.Plot;
  double bottom = p.Y + p.Height, right = p.X + p.Width;

  o += "<g class=\"grid\" stroke-width=\"1\">\n";
  // The zero line uses the axis colour so it stands out from the grid.
  for (const auto& t : c.Y.Ticks) line(o, p.X, t.Pos, right, t.Pos, t.Value == 0 ? kAxis : kGrid);
  o += "</g>\n";
  o += "<g class=\"axis-y\" fill=\"" + std::string(kInk) + "\">\n";
  for (const auto& t : c.Y.Ticks) text(o, t.LabelAt, "end", t.Label);
  axisTitle(o, c.Y);
  o += "</g>\n";
  o += "<g class=\"axis-x\" fill=\"" + std::string(kInk) + "\">\n";
  line(o, p.X, bottom, right, bottom, kAxis);
  for (const auto& t : c.X.Ticks) {
    line(o, t.Pos, bottom, t.Pos, bottom + 5, kAxis);
    text(o, t.LabelAt, "middle", t.Label);
  }
  axisTitle(o, c.X);
  o += "</g>\n";

  if (!c.BaseYearLabel.empty()) {
    o += "<g class=\"base-year\" fill=\"" + std::string(kInk) + "\">\n";
    line(o, c.BaseYearX, p.Y, c.BaseYearX, bottom, kAxis, " stroke-width=\"1.5\" stroke-dasharray=\"3 3\"");
    text(o, c.BaseYearLabelAt, "middle", c.BaseYearLabel, small() + " font-style=\"italic\"");
    o += "</g>\n";
  }

  for (const auto& s : c.Scenarios) {
    // A scenario with no points has no line and is not drawn.
    if (s.Line.empty()) continue;
    o += "<g class=\"scenario\">\n";
    // Within each group the band is drawn before the line, so a line lies over its own band. Later
    // scenarios' bands still cover earlier lines.
    o += "<polygon class=\"band\" points=\"" + points(s.Band) + "\" fill=\"" + esc(s.Style.Colour) +
         "\" fill-opacity=\"" + n(kBandOpacity) + "\" stroke=\"" + esc(s.Style.Colour) +
         "\" stroke-opacity=\"0.35\" stroke-width=\"0.75\"/>\n";
    o += "<polyline class=\"line\" points=\"" + points(s.Line) + "\" fill=\"none\" stroke=\"" + esc(s.Style.Colour) +
         "\" stroke-width=\"" + n(kLineWidth) + "\" stroke-linejoin=\"round\"" + dash(s.Style) + "/>\n";
    o += "</g>\n";
  }

  o += "<g class=\"legend\" fill=\"" + std::string(kInk) + "\">\n";
  for (const auto& e : c.Legend) {
    std::string colour = esc(e.Style.Colour);
    const Rect& r = e.Swatch;
    // The swatch repeats the chart's look: a band-coloured rectangle with the scenario's line
    // across its middle.
    rect(o, r, "fill=\"" + colour + "\" fill-opacity=\"" + n(kBandOpacity) + "\" stroke=\"none\"");
    line(o, r.X, r.Y + r.Height / 2, r.X + r.Width, r.Y + r.Height / 2, colour,
         " stroke-width=\"" + n(kLineWidth) + "\"" + dash(e.Style));
    legendText(o, e);
  }
  o += "</g>\n</svg>\n";
  return o;
}

std::string ToSVG(const SensitivityChart& c) {
  std::string o;
  o.reserve(8192);
  open(o, "tundlikkus", c.Width, c.Height, c.Title, c.Description);
  std::string low = esc(c.LowStyle.Colour), high = esc(c.HighStyle.Colour);
  // The hatch is a 6-pixel tile filled with the high colour, crossed by a translucent black stroke
  // and rotated 45°. It sits in defs so the bars and the legend can share it.
  o += "<defs><pattern id=\"tundlikkus-viirutus\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"" + high +
       "\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#000000\" stroke-opacity=\"0.45\" "
       "stroke-width=\"2\"/></pattern></defs>\n";
  heading(o, c.Heading, c.HeadingAt);
  const Rect& p = c.Plot;
  double bottom = p.Y + p.Height, right = p.X + p.Width;

  o += "<g class=\"grid\" stroke-width=\"1\">\n";
  // The grid lines run vertically because the values run along x.
  for (const auto& t : c.X.Ticks) line(o, t.Pos, p.Y, t.Pos, bottom, t.Value == 0 ? kAxis : kGrid);
  o += "</g>\n";
  o += "<g class=\"axis-x\" fill=\"" + std::string(kInk) + "\">\n";
  line(o, p.X, bottom, right, bottom, kAxis);
  for (const auto& t : c.X.Ticks) text(o, t.LabelAt, "middle", t.Label);
  axisTitle(o, c.X);
  o += "</g>\n";

  o += "<g class=\"bars\" fill=\"" + std::string(kInk) + "\">\n";
  for (const auto& b : c.Bars) {
    for (size_t i = 0; i < b.Lines.size(); ++i)
      text(o, {b.LabelAt.X, b.LabelAt.Y + double(i) * kLineHeight}, "end", b.Lines[i]);
    rect(o, b.LowBar, "class=\"low\" fill=\"" + low + "\"");
    rect(o, b.HighBar, "class=\"high\" fill=\"url(#tundlikkus-viirutus)\" stroke=\"" + high + "\"");
    // A label left of the central line is anchored at its end, so the text grows away from the
    // bar.
    text(o, b.LowLabelAt, b.LowLabelAt.X < c.CentralX ? "end" : "start", b.LowLabel, small());
    text(o, b.HighLabelAt, b.HighLabelAt.X < c.CentralX ? "end" : "start", b.HighLabel, small());
  }
  o += "</g>\n";

  o += "<g class=\"central\" fill=\"" + std::string(kInk) + "\">\n";
  // The line starts 6 above the plot, toward its label at 10 above.
  line(o, c.CentralX, p.Y - 6, c.CentralX, bottom, kInk, " stroke-width=\"1.5\" stroke-dasharray=\"4 3\"");
  text(o, c.CentralLabelAt, "middle", c.CentralLabel, small());
  o += "</g>\n";

  o += "<g class=\"legend\" fill=\"" + std::string(kInk) + "\">\n";
  for (size_t i = 0; i < c.Legend.size(); ++i) {
    const auto& e = c.Legend[i];
    // Entry 0 is the low swatch and the others are hatched, matching the order in which
    // Sensitivity adds them.
    rect(o, e.Swatch,
         i == 0 ? "fill=\"" + low + "\"" : "fill=\"url(#tundlikkus-viirutus)\" stroke=\"" + high + "\"");
    legendText(o, e);
  }
  o += "</g>\n</svg>\n";
  return o;
}

}  // namespace report::chart
