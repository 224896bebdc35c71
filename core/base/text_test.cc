/*
 * Table-driven tests for the UTF-8 and text helpers. They cover decoding, encoding, case mapping
 * and folding, white space, trimming and splitting, replacement of bidirectional and control
 * characters, validity checks, percent decoding and the ASCII-only helpers. Each case runs under
 * SCOPED_TRACE, so a failure names its case. Several tests check two or three functions against
 * one table so they cannot drift apart, such as Decode, CountChars and Sanitize, or TrimSpace and
 * SplitSpace.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace core::base::text {
namespace {

// Expected UTF-8 output wherever a case needs a replacement character written out as bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// Every invalid byte becomes its own U+FFFD, never one per broken sequence: a two-byte cut-off
// sequence gives two replacements and the six-byte overlong form gives six.
TEST(Text, DecodeEachInvalidByteIsOneReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string want;
  };
  Case cases[] = {
      {"ASCII", "ab", U"ab"},
      {"two, three and four bytes", "õ€\xF0\x9F\x98\x80", U"õ€\U0001F600"},
      {"lone continuation byte", "\x81", U"\uFFFD"},
      {"Latin-1 byte", "\xE9t", U"\uFFFDt"},
      {"cut-off sequence", "\xE6\x97", U"\uFFFD\uFFFD"},
      {"cut-off sequence before ASCII", "\xE6\x97\"", U"\uFFFD\uFFFD\""},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong NUL in six bytes", "\xFC\x80\x80\x80\x80\x80", std::u32string(6, U'\uFFFD')},
      {"surrogate in UTF-8", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::u32string(4, U'\uFFFD')},
      {"highest code point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"valid after invalid", "\xE6\x97\xA5\xD1\x88\xFA", U"\u65E5\u0448\uFFFD"},
      {"FF", "\xFF", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u32string got;
    // The loop has no increment of its own, so Decode must move i past what it consumed, at least
    // one byte per call, or this never ends.
    for (size_t i = 0; i < c.in.size();) got.push_back(Decode(c.in, i));
    EXPECT_EQ(got, c.want);
    // CountChars must count exactly the code points Decode yields, invalid bytes included as one
    // each.
    EXPECT_EQ(CountChars(c.in), c.want.size());
    std::string sane;
    // Sanitize is defined as re-encoding the decoded code points, so each invalid byte turns into
    // the three bytes of a replacement.
    for (char32_t cp : c.want) AppendUTF8(sane, cp);
    EXPECT_EQ(Sanitize(c.in), sane);
  }
}

// Cases sit on both sides of each encoding-length boundary (0x7F/0x80, 0x7FF/0x800,
// 0xFFFF/0x10000), and surrogates and values above 0x10FFFF are written as a replacement.
TEST(Text, AppendUTF8) {
  struct Case {
    char32_t in;
    std::string want;
  };
  Case cases[] = {
      {U'a', "a"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},  {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, kFFFD}, {0xDFFF, kFFFD}, {0x110000, kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    std::string out;
    AppendUTF8(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Text, ToLowerPerCodePoint) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  Case cases[] = {
      {"ASCII", "ABC xyz 123", "abc xyz 123"},
      {"Estonian letters", "ÕÄÖÜŠŽ õäöüšž", "õäöüšž õäöüšž"},
      {"typographic characters untouched", "„TERE“ – … —", "„tere“ – … —"},
      {"final sigma is not special", "ΣΟΦΟΣ", "σοφοσ"},
      {"dotted capital I maps to one code point", "\u0130", "i"},
      {"capital sharp s", "\u1E9E", "ß"},
      {"Cyrillic", "ЖУРНАЛ", "журнал"},
      {"Deseret outside the BMP", "\U00010400", "\U00010428"},
      {"invalid bytes become U+FFFD", "A\xFF" "B\xE6\x97", "a" + kFFFD + "b" + kFFFD + kFFFD},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

// The first list must be accepted and the second refused; zero-width and byte-order characters,
// information separators and U+FFFD do not count as space.
TEST(Text, UnicodeWhiteSpace) {
  const char32_t spaces[] = {U' ',     U'\t',    U'\n',    U'\v',    U'\f',    U'\r',    0x85,
                             0xA0,     0x1680,   0x2000,   0x2005,   0x200A,   0x2028,   0x2029,
                             0x202F,   0x205F,   0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t others[] = {U'a', U'0', 0x00, 0x1C, 0x1F, 0x7F, 0x200B, 0x180E, 0xFEFF, 0xFFFD, U'õ'};
  for (char32_t c : others) EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<unsigned>(c);
}

// TrimSpace and SplitSpace share one notion of space. Invalid bytes and cut-off sequences are left
// as they are, not replaced; a lone 0xA0 byte is not the two-byte no-break space.
TEST(Text, TrimAndSplit) {
  struct Case {
    const char* name;
    std::string in;
    std::string trimmed;
    std::vector<std::string> words;
  };
  Case cases[] = {
      {"plain", "  tere  ", "tere", {"tere"}},
      {"empty", "", "", {}},
      {"only space", " \u00A0\u3000\n", "", {}},
      {"Unicode spaces around and between", "\u00A0tere\u2003maailm\u202F", "tere\u2003maailm", {"tere", "maailm"}},
      {"zero-width space is not space", "\u200Ba\u200B", "\u200Ba\u200B", {"\u200Ba\u200B"}},
      {"invalid byte is not space", "\xFF tere \xA0", "\xFF tere \xA0", {"\xFF", "tere", "\xA0"}},
      {"cut-off space sequence kept", " a \xE3\x80", "a \xE3\x80", {"a", "\xE3\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
    std::vector<std::string> words;
    // SplitSpace yields views into the input, copied here into strings so they can be compared
    // with the expected words.
    for (std::string_view w : SplitSpace(c.in)) words.emplace_back(w);
    EXPECT_EQ(words, c.words);
  }
}

// Folding is simple, code point by code point: long s and the Kelvin sign match their ASCII
// letters, but sharp s never matches a two-letter sequence.
TEST(Text, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  Case cases[] = {
      {"id", "ID", true},
      {"created_at", "Created_At", true},
      {"ÕUN", "õun", true},
      {"list", "li\u017Ft", true},   // long s folds to s
      {"kind", "\u212Aind", true},   // Kelvin sign folds to k
      {"a", "ab", false},
      {"", "", true},
      {"a", "", false},
      {"ß", "ss", false},  // simple folding only
      {"\xFF", kFFFD, true},  // an invalid byte compares as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Each pair is also checked reversed, so EqualFold must be symmetric.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

// Displayable replaces each embedding, override and isolate control with U+FFFD. Nearby code
// points and the directional marks stay, and invalid bytes are replaced too.
TEST(Text, DisplayableShowsNoBidirectionalControl) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"every embedding, override and isolate", "\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"neighbours and marks kept", "\u2029\u202F\u2065\u206A\u200E\u200F", "\u2029\u202F\u2065\u206A\u200E\u200F"},
      {"Estonian text kept", "„Õun“ – šokk", "„Õun“ – šokk"},
      {"an override inside a file name", "arve\u202Efdp.exe", "arve\uFFFDfdp.exe"},
      {"invalid bytes", "a\xFF\xE2\x80", "a\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Displayable(c.in), c.want);
  }
  size_t bidi = 0;
  // Scans every code point, so IsBidiControl must accept exactly nine; with the first case that
  // pins its set to those nine controls.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) bidi += IsBidiControl(c) ? 1 : 0;
  EXPECT_EQ(bidi, 9u);
}

// Without keep_lines, tab, line feed and carriage return each become a space, so CR LF gives two
// spaces. With keep_lines, tab and line feed stay but a carriage return still becomes a space.
// Other C0 and C1 controls become U+FFFD while the no-break space stays. The noncharacter case is
// replaced only when noncharacters_too is set, and an existing U+FFFD passes through.
TEST(Text, Neutralize) {
  struct Case {
    std::string in;
    bool keep_lines, noncharacters_too;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"", false, true, ""},
           {"tere „õun“ 😀", false, true, "tere „õun“ 😀"},
           {"a\tb\nc\r\nd", false, true, "a b c  d"},
           {"a\tb\nc\r\nd", true, false, "a\tb\nc \nd"},
           {std::string("\0\x1b\x7f", 3), true, true, kFFFD + kFFFD + kFFFD},
           {"\xC2\x85\xC2\x9F\xC2\xA0", false, false, kFFFD + kFFFD + "\xC2\xA0"},
           {"\xE2\x80\xAEx\xE2\x81\xA9", false, false, kFFFD + "x" + kFFFD},
           {"\xEF\xBF\xBE\xEF\xBF\xBF", false, true, kFFFD + kFFFD},
           {"\xEF\xBF\xBE\xEF\xBF\xBF", true, false, "\xEF\xBF\xBE\xEF\xBF\xBF"},
           {"\xFF\xC3(" + kFFFD, true, true, kFFFD + kFFFD + "(" + kFFFD},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Neutralize(c.in, c.keep_lines, c.noncharacters_too), c.out);
  }
}

// Rejects the same kinds of input Decode replaces: stray bytes, cut-off, overlong, surrogate and
// out-of-range sequences.
TEST(Text, IsValidUTF8) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"tere", true},
           {"õun ja „jutumärgid“", true},
           {"\xF0\x9F\x98\x80", true},
           {"\xFF", false},
           {"a\xC3", false},            // cut short
           {"\xC0\xAF", false},         // overlong
           {"\xED\xA0\x80", false},     // surrogate
           {"\xF4\x90\x80\x80", false}, // above U+10FFFF
       }) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(IsValidUTF8(c.in), c.valid);
  }
}

// Hex digits may be either case. A malformed or cut-off escape is copied literally. plus_is_space
// affects only a literal '+', so an escaped plus stays '+'. The last case expects a NUL byte,
// which is why it is built with an explicit length.
TEST(Text, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view out;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, ""},
           {"a%20b", false, "a b"},
           {"%c3%b5%C3%B5x", false, "õõx"},
           {"a+b", true, "a b"},
           {"a+b", false, "a+b"},
           {"%2B+", true, "+ "},
           {"%", true, "%"},
           {"%4", true, "%4"},
           {"%zz1", true, "%zz1"},
           {"%41", true, "A"},
           {"%41.", true, "A."},
           {"%00x", false, std::string_view("\0x", 2)},
       }) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.out);
  }
}

TEST(Text, AsciiLowerAndTrimBlanks) {
  // Only ASCII letters change; multi-byte UTF-8 passes through untouched.
  EXPECT_EQ(AsciiLower("Application/JSON; Õ"), "application/json; Õ");
  EXPECT_EQ(AsciiLower("\xC3\x95"), "\xC3\x95");  // only ASCII letters change
  // TrimBlanks removes only spaces and tabs from both ends, leaving other white space in place.
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(TrimBlanks("\n a \r"), "\n a \r");  // spaces and tabs only
  EXPECT_EQ(TrimBlanks(" \t"), "");
}

}  // namespace
}  // namespace core::base::text
