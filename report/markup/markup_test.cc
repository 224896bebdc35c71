/*
 * Table test of Escape in two styles: the page style (defaults) and the chart style (one_line and
 * xml_apostrophe). It also checks that AppendEscaped with the default style appends the page
 * result after text already in the string. The cases cover markup characters, non-ASCII text that
 * stays as it is, whitespace in each style, control and C1 characters, noncharacters, bidi
 * controls, invalid bytes and a four-byte character.
 */
#include "report/markup/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace report::markup {
namespace {

// The UTF-8 bytes of U+FFFD, which the escaper writes for every character it replaces.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Markup, EscapeInBothStyles) {
  const Style page{}, chart{.one_line = true, .xml_apostrophe = true};
  struct Case {
    std::string in;
    std::string page;   // Escape(in)
    std::string chart;  // Escape(in, chart)
  };
  // Carriage return differs by style: in CR LF, the page style gives U+FFFD then LF, while the
  // chart style gives two spaces.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"tavaline tekst", "tavaline tekst", "tavaline tekst"},
           {"a & b < c > d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d"},
           {"\"jah\" ja 'ei'", "&quot;jah&quot; ja &#39;ei&#39;", "&quot;jah&quot; ja &apos;ei&apos;"},
           {"„õun“ – 5 %", "„õun“ – 5 %", "„õun“ – 5 %"},
           {"rida\nteine\tveerg", "rida\nteine\tveerg", "rida teine veerg"},
           {"a\r\nb", "a" + kFFFD + "\nb", "a  b"},
           {std::string("a\0b", 3), "a" + kFFFD + "b", "a" + kFFFD + "b"},
           {"\x1b[31m\x7f", kFFFD + "[31m" + kFFFD, kFFFD + "[31m" + kFFFD},
           {"\xC2\x85", kFFFD, kFFFD},                      // C1 control
           {"\xEF\xBF\xBE\xEF\xBF\xBF", kFFFD + kFFFD, kFFFD + kFFFD},  // U+FFFE, U+FFFF
           {"a\xE2\x80\xAE" "b\xE2\x81\xA6", "a" + kFFFD + "b" + kFFFD, "a" + kFFFD + "b" + kFFFD},  // bidi
           {"\xFF\xC3", kFFFD + kFFFD, kFFFD + kFFFD},      // invalid bytes, one U+FFFD each
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escape(c.in, page), c.page);
    EXPECT_EQ(Escape(c.in, chart), c.chart);
    // The "<p>" prefix shows that AppendEscaped adds to out and does not overwrite it.
    std::string appended = "<p>";
    AppendEscaped(appended, c.in);
    EXPECT_EQ(appended, "<p>" + c.page);
  }
}

}  // namespace
}  // namespace report::markup
