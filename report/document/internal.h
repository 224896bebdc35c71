// The document's content as plain blocks, built once from the analysis and
// written by the Markdown and the HTML writer alike, so both show the same
// sections, rows and figures. Private to report/document.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"

namespace report::document::internal {

// ---------------------------------------------------------------------------
// Texts and numbers

// The text fit for a document: invalid UTF-8 bytes, the characters XML cannot
// hold (U+FFFE, U+FFFF) and bidirectional controls each become U+FFFD; other
// control characters (C0 but tab and line breaks, DEL, C1) are removed; CR LF
// and a lone CR become LF; a tab becomes a space.
std::string Clean(std::string_view s);

// ASCII characters to write as other text: Replace[c] instead of c when set.
struct Escapes {
  const char* Replace[128] = {};
};

// Appends Clean(s) to out with the escapes applied to the clean text's ASCII
// characters (line breaks included).
void CleanTo(std::string& out, std::string_view s, const Escapes& e);

// A number for people: at most `significant` significant digits (never a
// fraction beyond 12 digits), trailing zeros dropped, a decimal comma, the
// whole part grouped as report::Num groups it (0.125 → "0,125", 1234.5 →
// "1 234,5", -0.4 → "-0,4"). Values that are not finite as report::Num writes them.
std::string Decimal(double x, int significant = 6);

// A fraction as a percentage for people: Decimal(x × 100, significant) and
// " %" (0.125 → "12,5 %").
std::string Share(double fraction, int significant = 6);

// A change given as a fraction, as report::Percent writes it with a decimal
// comma and a space before the sign ("+12,3 %", "-0,4 %").
std::string Change(double fraction);

// The time's calendar date in its own offset as "16.12.2026"; empty for the zero time.
std::string Date(const core::base::Time& t);

// ---------------------------------------------------------------------------
// Blocks

// A run of text in one style: its own Text, or Ref, a view into the analysis
// or a literal that outlives the content. Not yet escaped. Class names the
// run for the HTML writer ("kasutaja"); it is always a literal.
struct Span {
  enum Style { kPlain, kStrong, kEmphasis, kCode };
  std::string Text;
  Style Kind = kPlain;
  std::string_view Class;
  std::string_view Ref;
  std::string_view text() const { return Ref.data() ? Ref : std::string_view(Text); }
};
using Inline = std::vector<Span>;

// What a table's column holds: text that may break anywhere, a number
// (right-aligned, never broken) or a short text broken between words only.
enum class Column { kText, kNumber, kShort };

// A table: the column headers, what each column holds and the rows (each of
// as many cells as headers).
struct Table {
  std::string Class;  // "aastad", "tundlikkus", "eeldused", …
  std::string Caption;
  std::vector<std::string> Header;
  std::vector<Column> Columns;
  std::vector<std::vector<Inline>> Rows;
};

// One block of a section.
struct Block {
  enum Kind {
    kHeading,    // a sub-heading (level 3) of Text
    kParagraph,  // Lines[0]; further lines follow after a line break
    kList,       // Items, each of one or more lines
    kNumbered,   // the same, numbered from one
    kTable,      // Grid
    kChart,      // Svg (an SVG document) or, in Markdown, its description Text
  };
  Kind Type = kParagraph;
  std::string Class;
  std::string Text;
  std::vector<Inline> Lines;
  std::vector<std::vector<Inline>> Items;
  report::document::internal::Table Grid;
  std::string Svg;
};

// One titled section of the document.
struct Section {
  std::string Key;  // its stable name and HTML id ("hupotees", "kuidas-arvutati")
  std::string Title;
  std::vector<Block> Blocks;
};

// The whole document: the title (never empty), the blocks under it (notice,
// date) and the sections in order.
struct Content {
  std::string Title;
  std::vector<Block> Front;
  std::vector<Section> Sections;
};

// The document of the analysis; with svg, its chart blocks carry the charts'
// SVG documents (the HTML writer needs them, the Markdown writer does not).
Content Build(const core::analysis::Analysis& a, bool svg);

// The same in pieces, for a writer that keeps one section at a time: the
// title and the front blocks without sections, then each section in order
// handed to f (Build's sections, one by one).
Content Front(const core::analysis::Analysis& a);
void EachSection(const core::analysis::Analysis& a, bool svg,
                 const std::function<void(Section&&)>& f);

// Pieces of the content the service's pages show on their own.
Table YearTable(const core::analysis::Analysis& a);
Table SensitivityTable(const core::analysis::Analysis& a);
Table AssumptionsTable(const core::analysis::Analysis& a);
Section HowComputed(const core::analysis::Analysis& a);

}  // namespace report::document::internal
