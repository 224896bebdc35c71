/*
 * Paints a projection chart whose geometry is already laid out in chart units. Each part is drawn
 * with QPainter in a fixed back-to-front order: heading, grid and axes, base-year marker, scenario
 * bands and lines, then the legend. PaintChart draws onto any painter, ChartImage renders it at a
 * scale into an image, and ChartView shows it in a widget whose height follows its width. The
 * widget refits the chart through present::FitChart once per width and keeps a device-pixel pixmap
 * of the drawing, so repaints only copy that pixmap.
 */
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QSizePolicy>

#include <algorithm>
#include <cmath>

#include "app/present/present.h"
#include "app/ui/ui.h"

namespace app::ui {

namespace {

namespace chart = report::chart;

// The colours the chart's SVG uses for texts, grid lines and axes.
const QColor kInk(0x1a, 0x1a, 0x1a), kGrid(0xd9, 0xd9, 0xd9), kAxis(0x59, 0x59, 0x59);

QPointF at(const chart::Point& p) { return {p.X, p.Y}; }

// Pixel sizes are truncated to whole pixels, so a size of 11.5 gives an 11-pixel font; the
// sans-serif hint guides Qt's choice when the family is not installed.
QFont font(double size, bool bold = false, bool italic = false) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(static_cast<int>(size));
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

enum class anchor { start, middle, end };

// Text with its baseline at p, starting, centred or ending there.
void text(QPainter& p, const chart::Point& where, anchor a, const std::string& s) {
  if (s.empty()) return;
  const QString t = QText(s);
  double x = where.X;
  // Measures with the painter's current font, so callers set the font first; a 30-unit-wide label
  // anchored in the middle at x = 100 starts at 85.
  if (a != anchor::start) {
    const double w = QFontMetricsF(p.font()).horizontalAdvance(t);
    x -= a == anchor::end ? w : w / 2;
  }
  p.drawText(QPointF(x, where.Y), t);
}

void line(QPainter& p, double x1, double y1, double x2, double y2, const QColor& colour, double width = 1) {
  p.setPen(QPen(colour, width));
  p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

// A scenario's pen: its colour, the central line's width and its dash pattern
// (Qt counts dashes in pen widths, the chart in units).
QPen scenarioPen(const chart::Style& s) {
  QPen pen(QColor(QText(s.Colour)), chart::kLineWidth);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::FlatCap);
  if (!s.Dash.empty()) {
    QList<qreal> dashes;
    // Qt dash lengths are multiples of the pen width: with a width of 2, a chart dash list of {6,
    // 3} becomes {3, 1.5}.
    for (double d : s.Dash) dashes << d / chart::kLineWidth;
    // Qt needs an even count: {4} becomes {4, 4} and {5, 2, 1} becomes {5, 2, 1, 5, 2, 1}.
    if (dashes.size() % 2 != 0) dashes << dashes;  // as SVG repeats an odd list
    pen.setDashPattern(dashes);
  }
  return pen;
}

// Keeps the scenario's colour but replaces its alpha, so the band's fill and outline share the
// line's hue at lower opacity.
QColor faded(const chart::Style& s, double alpha) {
  QColor c(QText(s.Colour));
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace

void PaintChart(QPainter& p, const chart::ProjectionChart& c) {
  // Saving here and restoring at the end leaves the caller's pen, brush, font and render hints as
  // they were.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Covers the chart's whole extent in chart units first, so the result does not depend on what
  // the device already held.
  p.fillRect(QRectF(0, 0, c.Width, c.Height), Qt::white);

  p.setPen(kInk);
  p.setFont(font(chart::kHeadingFontSize, true));
  for (size_t i = 0; i < c.Heading.size(); ++i) {
    text(p, {c.HeadingAt.X, c.HeadingAt.Y + double(i) * chart::kHeadingLineHeight}, anchor::start, c.Heading[i]);
  }

  const chart::Rect& plot = c.Plot;
  const double bottom = plot.Y + plot.Height, right = plot.X + plot.Width;
  // Grid lines go down before any label so the labels sit on top; the tick at value 0 uses the
  // darker axis colour to mark the zero line.
  for (const chart::Tick& t : c.Y.Ticks) line(p, plot.X, t.Pos, right, t.Pos, t.Value == 0 ? kAxis : kGrid);
  p.setPen(kInk);
  p.setFont(font(chart::kFontSize));
  for (const chart::Tick& t : c.Y.Ticks) text(p, t.LabelAt, anchor::end, t.Label);
  line(p, plot.X, bottom, right, bottom, kAxis);
  // Each x tick is a 5-unit stroke hanging below the plot's bottom edge.
  for (const chart::Tick& t : c.X.Ticks) line(p, t.Pos, bottom, t.Pos, bottom + 5, kAxis);
  p.setPen(kInk);
  for (const chart::Tick& t : c.X.Ticks) text(p, t.LabelAt, anchor::middle, t.Label);
  p.setFont(font(chart::kFontSize, false, true));
  text(p, c.Y.TitleAt, anchor::end, c.Y.Title);
  text(p, c.X.TitleAt, anchor::end, c.X.Title);

  // With no label, both the base-year line and its text are skipped.
  if (!c.BaseYearLabel.empty()) {
    QPen pen(kAxis, 1.5);
    pen.setDashPattern({2, 2});  // 3 3 in units
    p.setPen(pen);
    p.drawLine(QPointF(c.BaseYearX, plot.Y), QPointF(c.BaseYearX, bottom));
    p.setPen(kInk);
    p.setFont(font(chart::kSmallFontSize, false, true));
    text(p, c.BaseYearLabelAt, anchor::middle, c.BaseYearLabel);
  }

  for (const chart::ScenarioShape& s : c.Scenarios) {
    // A scenario with no central line is skipped entirely, band included.
    if (s.Line.empty()) continue;
    QPolygonF band, central;
    for (const chart::Point& pt : s.Band) band << at(pt);
    for (const chart::Point& pt : s.Line) central << at(pt);
    // The band is filled and outlined before the central line is stroked, so the line lies on top
    // of it.
    p.setPen(QPen(faded(s.Style, 0.35), 0.75));
    p.setBrush(faded(s.Style, chart::kBandOpacity));
    p.drawPolygon(band);
    p.setBrush(Qt::NoBrush);
    p.setPen(scenarioPen(s.Style));
    p.drawPolyline(central);
  }

  p.setFont(font(chart::kFontSize));
  for (const chart::LegendEntry& e : c.Legend) {
    const chart::Rect& r = e.Swatch;
    // Each swatch repeats the scenario's look in miniature: the band's faded fill with the
    // scenario pen drawn across its middle.
    p.fillRect(QRectF(r.X, r.Y, r.Width, r.Height), faded(e.Style, chart::kBandOpacity));
    p.setPen(scenarioPen(e.Style));
    p.drawLine(QPointF(r.X, r.Y + r.Height / 2), QPointF(r.X + r.Width, r.Y + r.Height / 2));
    p.setPen(kInk);
    // Legend texts of several lines step down by kLineHeight from TextAt; the value is
    // right-aligned at its own position.
    for (size_t i = 0; i < e.Lines.size(); ++i) {
      text(p, {e.TextAt.X, e.TextAt.Y + double(i) * chart::kLineHeight}, anchor::start, e.Lines[i]);
    }
    text(p, e.ValueAt, anchor::end, e.Value);
  }
  p.restore();
}

QImage ChartImage(const chart::ProjectionChart& c, double scale) {
  // Rounds the pixel size up so a fractional scaled edge is not cut off: a 640.5-unit chart at
  // scale 2 gives 1281 pixels.
  QImage image(static_cast<int>(std::ceil(c.Width * scale)), static_cast<int>(std::ceil(c.Height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  // Scaling the painter lets PaintChart work in chart units at any output resolution.
  p.scale(scale, scale);
  PaintChart(p, c);
  return image;
}

// The height-for-width policy makes layouts call heightForWidth for each width they try. The
// screenshot tool looks up the object name "chart" to scroll the chart into view. Opaque painting
// holds because paintEvent covers every pixel with its pixmap.
ChartView::ChartView(chart::ProjectionChart c) : chart_(std::move(c)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setObjectName("chart");
  setAccessibleName(QText(chart_.Title));
  setAccessibleDescription(QText(chart_.Description));
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Caches the last fit, so repeated calls for the same width call FitChart once and any other width
// replaces the cache; assigning from a const method means these members are mutable.
const chart::ProjectionChart& ChartView::fitted(int width) const {
  if (width != fittedWidth_) {
    fitted_ = present::FitChart(chart_, width);
    fittedWidth_ = width;
  }
  return fitted_;
}

// For a fitted chart 600 by 400 and a width of 900, this gives ceil(400 * 900 / 600) = 600.
int ChartView::heightForWidth(int width) const {
  const chart::ProjectionChart& f = fitted(width);
  // Drawn at width units wide: the fitted chart as it is, or scaled with its aspect ratio
  // where the width is above the chart's own or below the narrowest.
  return static_cast<int>(std::ceil(f.Height * width / f.Width));
}

// Prefers the chart's own unfitted width, truncated to whole pixels.
QSize ChartView::sizeHint() const {
  const int w = static_cast<int>(chart_.Width);
  return {w, heightForWidth(w)};
}

// The narrowest width present allows, so a layout does not squeeze the chart below it.
QSize ChartView::minimumSizeHint() const {
  const int w = static_cast<int>(present::kNarrowestChart);
  return {w, heightForWidth(w)};
}

void ChartView::paintEvent(QPaintEvent*) {
  // Scrolling repaints parts of the chart: they come from the picture drawn for this size.
  const qreal ratio = devicePixelRatioF();
  // Keyed on device pixels: a 500 by 300 widget at ratio 1.5 needs a 750 by 450 pixmap. Any change
  // that alters that pixel size redraws it; otherwise the pixmap is reused.
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  if (drawn_.size() != pixels) {
    drawn_ = QPixmap(pixels);
    drawn_.setDevicePixelRatio(ratio);
    drawn_.fill(palette().window().color());
    QPainter p(&drawn_);
    const chart::ProjectionChart& f = fitted(width());
    // One factor on both axes keeps the fitted chart's aspect ratio, matching the height that
    // heightForWidth reported.
    p.scale(width() / f.Width, width() / f.Width);
    PaintChart(p, f);
  }
  QPainter(this).drawPixmap(0, 0, drawn_);
}

}  // namespace app::ui
