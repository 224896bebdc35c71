/*
 * Builds a printable rich-text document from an analysis and sends it to a printer. PrintDocument
 * walks the rows from present::ViewRows with an empty second argument. Label rows become
 * paragraphs: the first bold label is a 16-point title and later bold labels are 12-point
 * headings. The chart row becomes an image stored as a document resource. PrintOn prints the
 * result and reports whether the printer ended in an error state.
 */
#include <QApplication>
#include <QPrinter>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include "app/present/present.h"
#include "app/ui/ui.h"

namespace app::ui {

namespace present = app::present;

namespace {

// The chart's width on paper, in the document's pixels (96 per inch): 159 mm,
// inside the text width of A4 with margins of 20 mm.
constexpr double kPrintedChartWidth = 600;
// Pixels of the chart's image per chart unit, for a sharp print.
constexpr double kPrintScale = 3;

}  // namespace

std::unique_ptr<QTextDocument> PrintDocument(const core::analysis::Analysis& a) {
  auto doc = std::make_unique<QTextDocument>();
  QFont base = QApplication::font();
  base.setPointSizeF(10.5);
  doc->setDefaultFont(base);
  doc->setDocumentMargin(0);
  QTextOption option = doc->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc->setDefaultTextOption(option);

  QTextCursor cursor(doc.get());
  // An empty document already holds one block, so the first paragraph takes that block rather than
  // leaving a blank line at the top.
  bool first = true;
  // A new paragraph (the document's first block for the first one).
  auto paragraph = [&](const QTextBlockFormat& block, const QTextCharFormat& chars) {
    if (first) {
      cursor.setBlockFormat(block);
      cursor.setBlockCharFormat(chars);
      first = false;
    } else {
      cursor.insertBlock(block, chars);
    }
  };
  // Only the first bold label is the title; later bold ones get 12 points and a 10-pixel top
  // margin.
  bool title = true;
  for (const present::Row& r : present::ViewRows(a, "")) {
    QTextBlockFormat block;
    QTextCharFormat chars;
    if (r.Kind == present::Kind::kLabel) {
      block.setBottomMargin(4);
      if (r.Bold) {
        chars.setFontWeight(QFont::Bold);
        chars.setFontPointSize(title ? 16 : 12);
        block.setTopMargin(title ? 0 : 10);
        block.setBottomMargin(title ? 10 : 4);
        title = false;
      }
      paragraph(block, chars);
      cursor.insertText(QText(r.Text), chars);
    } else if (r.Kind == present::Kind::kChart) {
      std::optional<report::chart::ProjectionChart> chart = present::ViewChart(a);
      // With no chart, the row adds nothing, not even an empty paragraph.
      if (!chart) continue;
      const QUrl name(QStringLiteral("kaalukoda:prognoos.png"));
      // The image is drawn at kPrintScale pixels per chart unit, and the image format below finds
      // it by name.
      doc->addResource(QTextDocument::ImageResource, name, ChartImage(*chart, kPrintScale));
      block.setTopMargin(8);
      block.setBottomMargin(8);
      paragraph(block, chars);
      QTextImageFormat image;
      image.setName(name.toString());
      image.setWidth(kPrintedChartWidth);
      // The height keeps the chart's proportions: a 300×200 chart prints 600 wide and 400 high.
      image.setHeight(kPrintedChartWidth * chart->Height / chart->Width);
      image.setToolTip(QText(chart->Description));
      cursor.insertImage(image);
    }
  }
  return doc;
}

bool PrintOn(QTextDocument& doc, QPrinter& printer) {
  doc.print(&printer);
  return printer.printerState() != QPrinter::Error;
}

}  // namespace app::ui
