// The JSON wire form: writing and reading through a field table, on small
// records made for the test so that every kind of field is present.
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/named.h"
#include "core/base/text.h"
#include "core/base/time.h"

namespace core::base::json {
namespace {

using Tag = Named<struct TagTag>;

// Small record used as a nested value in Rec and on its own in the list and map tests; the
// defaulted equality lets whole lists and maps of it be compared in ListsAndMapsOfRecords.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Field table for Inner: the unnamed pointer parameter only picks this overload by type and its
// value is never read; the keys are written in table order, "name" then "count".
constexpr auto JsonFields(const Inner*) { return std::tuple{F("name", &Inner::Name), F("count", &Inner::Count)}; }

// Test record with a field of each kind the writer and reader handle: texts, integers, doubles,
// flags, times, lists, maps, optionals, a nested record and a named text, each in a plain or an
// omit-when-empty form.
struct Rec {
  std::string Text;
  std::int64_t Int = 0;
  double Num = 0;
  bool Flag = false;
  Time At;
  std::vector<std::string> List;
  std::map<std::string, std::int64_t> Map;
  std::optional<Inner> Opt;
  Inner Sub;
  Tag Label;
  std::string Note;          // omitted when empty
  std::int64_t Extra = 0;    // omitted when 0
  bool Mark = false;         // omitted when false
  double Share = 0;          // omitted when 0
  Time When;                 // omitted when zero
  std::vector<Inner> Items;  // omitted when empty
  // Listed with F rather than OmitEmpty, so an empty ByTag is still written, as null.
  std::map<Tag, Inner> ByTag;
  std::optional<Inner> Maybe;  // omitted when absent
};

// Table order is the key order on writing, which kKeys in Want mirrors. F keys are always written.
// OmitEmpty keys are skipped at their zero value, which the tests show to be an empty text, 0,
// false, a double equal to 0 (so -0 too), the zero time, an empty list and an absent optional.
constexpr auto JsonFields(const Rec*) {
  return std::tuple{F("text", &Rec::Text),           F("int", &Rec::Int),
                    F("num", &Rec::Num),             F("flag", &Rec::Flag),
                    F("at", &Rec::At),               F("list", &Rec::List),
                    F("map", &Rec::Map),             F("opt", &Rec::Opt),
                    F("sub", &Rec::Sub),             F("label", &Rec::Label),
                    OmitEmpty("note", &Rec::Note),   OmitEmpty("extra", &Rec::Extra),
                    OmitEmpty("mark", &Rec::Mark),   OmitEmpty("share", &Rec::Share),
                    OmitEmpty("when", &Rec::When),   OmitEmpty("items", &Rec::Items),
                    F("by_tag", &Rec::ByTag),        OmitEmpty("maybe", &Rec::Maybe)};
}

// Two fields whose keys differ only in letter case.
struct Pair {
  // Lower is bound to key "value" and Upper to "VALUE", so only exact matching keeps a key from
  // landing in the other field.
  std::string Lower, Upper;
};
// Lower comes first in the table, and that order decides where a key matching neither field
// exactly goes.
constexpr auto JsonFields(const Pair*) { return std::tuple{F("value", &Pair::Lower), F("VALUE", &Pair::Upper)}; }

// The record as written, with the given keys set to the given JSON values.
// Keys that are omitted when empty appear only when given.
std::string Want(std::initializer_list<std::pair<std::string_view, std::string_view>> set = {}) {
  // Every Rec key in table order with its zero-value JSON; an empty value marks a key that is left
  // out unless given in set.
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"text", R"("")"}, {"int", "0"},     {"num", "0"},      {"flag", "false"}, {"at", R"("0001-01-01T00:00:00Z")"},
      {"list", "null"},  {"map", "null"},  {"opt", "null"},   {"sub", R"({"name":"","count":0})"},
      {"label", R"("")"}, {"note", ""},    {"extra", ""},     {"mark", ""},      {"share", ""},
      {"when", ""},      {"items", ""},    {"by_tag", "null"}, {"maybe", ""}};
  std::string out = "{";
  // For each key, a value given in set replaces the default. If a key is given twice, the later
  // pair wins because the inner loop does not stop at the first match. Example: Want({{"int",
  // "5"}}) yields the zero document with "int":5 and still no "note" key.
  for (auto [key, value] : kKeys) {
    for (auto [k, v] : set) {
      if (k == key) value = v;
    }
    // Empty means omitted, so an omitted key cannot be forced out with "" but only with its JSON,
    // such as R"("")".
    if (value.empty()) continue;
    // The output already holds "{", so a size above 1 means a member was written before this one
    // and a comma is needed.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  }
  return out + "}";
}

// Written form of a zero Rec, shared by tests that expect a document to read back as, or write as,
// the zero record.
const std::string kZeroRec = Want();

// A failed write adds a nonfatal failure carrying the error message and returns an empty string,
// so the caller's comparison fails instead of dereferencing an error.
std::string MustWrite(const Rec& r) {
  auto w = Write(r);
  EXPECT_TRUE(w.ok()) << w.error().message;
  return w.ok() ? *w : std::string();
}

// A parse failure is reported with the input, and the zero Time is returned so the test can go on.
Time MustParse(std::string_view s) {
  auto t = ParseTime(s);
  EXPECT_TRUE(t.ok()) << s;
  return t.ok() ? *t : Time{};
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, RecordShapes) {
  struct Case {
    const char* name;
    Rec rec;
    std::string want;
  };
  // Every field is set to a non-zero value, so every key, each omit-when-empty one included, must
  // appear. Map and ByTag are filled out of order to show that keys come out sorted.
  Rec full;
  full.Text = "tere";
  full.Int = -42;
  full.Num = 0.25;
  full.Flag = true;
  // The offset and the half second must be written back as given, not moved to UTC.
  full.At = MustParse("2026-03-01T12:00:00.5+02:00");
  full.List = {"a", ""};
  full.Map = {{"b", 2}, {"a", 1}};
  full.Opt = Inner{"x", 1};
  full.Sub = Inner{"y", 2};
  full.Label = "FAKT";
  full.Note = "märkus";
  full.Extra = 3;
  full.Mark = true;
  full.Share = 0.5;
  full.When = MustParse("2026-01-02T03:04:05Z");
  full.Items = {Inner{"i", 0}};
  full.ByTag = {{Tag("z"), Inner{}}, {Tag("a"), Inner{"n", 7}}};
  // An engaged optional holding a zero Inner is still written, since only absence omits "maybe".
  full.Maybe = Inner{};

  // Num is a plain field and keeps its sign, so it is written as -0.
  Rec negzero;
  negzero.Num = -0.0;
  negzero.Share = -0.0;  // equal to 0, so omitted

  // Empty containers and an absent optional give exactly the zero document: an empty list or map
  // is written as null, the same as one never set.
  Rec empties;  // lists and maps present but without entries
  empties.List = {};
  empties.Items = {};
  empties.Opt = std::nullopt;

  Case cases[] = {
      {"zero value", Rec{}, kZeroRec},
      {"every key present",
       full,
       R"({"text":"tere","int":-42,"num":0.25,"flag":true,"at":"2026-03-01T12:00:00.5+02:00","list":["a",""],)"
       R"("map":{"a":1,"b":2},"opt":{"name":"x","count":1},"sub":{"name":"y","count":2},"label":"FAKT",)"
       R"("note":"märkus","extra":3,"mark":true,"share":0.5,"when":"2026-01-02T03:04:05Z",)"
       R"("items":[{"name":"i","count":0}],"by_tag":{"a":{"name":"n","count":7},"z":{"name":"","count":0}},)"
       R"("maybe":{"name":"","count":0}})"},
      {"negative zero is written as -0", negzero,
       R"({"text":"","int":0,"num":-0,"flag":false,"at":"0001-01-01T00:00:00Z","list":null,"map":null,)"
       R"("opt":null,"sub":{"name":"","count":0},"label":"","by_tag":null})"},
      {"empty list and map written as null", empties, kZeroRec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustWrite(c.rec), c.want);
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  Case cases[] = {
      {"plain", "tere", R"("tere")"},
      {"empty", "", R"("")"},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control characters", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"slash is not escaped", "a/b", R"("a/b")"},
      {"Estonian text kept as is", "„Õun“ – šokk — žürii… äöü", "\"„Õun“ – šokk — žürii… äöü\""},
      {"four-byte character kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line and paragraph separators escaped", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bidirectional controls escaped", "\u202Aa\u202Eb\u2066c\u2069", R"("\u202aa\u202eb\u2066c\u2069")"},
      {"neighbours of the bidirectional controls kept", "\u2027\u202F\u2065\u206A", "\"\u2027\u202F\u2065\u206A\""},
      {"lone invalid byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"cut-off sequence: one U+FFFD per byte", "\xE6\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"long text crosses the 16-byte blocks",
       "0123456789abcdef0123456789<bcdef0123456789abcdef\xFF" "0123456789abcdef",
       "\"0123456789abcdef0123456789\\u003cbcdef0123456789abcdef\xEF\xBF\xBD" "0123456789abcdef\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is the only element of a list, so the output is the written string alone inside
    // brackets. The cases show what is escaped: <, >, &, quote, backslash, bytes below 0x20, the
    // line and paragraph separators and the bidirectional controls, all with lowercase hex. Slash,
    // 0x7f and valid multi-byte text are kept, and invalid UTF-8 gives one U+FFFD per bad byte.
    auto w = Write(std::vector<std::string>{c.in});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, "[" + c.want + "]");
  }
}

// Texts are checked in blocks of 16 bytes: every kind of character that needs
// attention, and multi-byte characters cut by a block edge, at every offset.
TEST(JsonWrite, StringsAcrossBlockEdges) {
  // One input fragment and the exact bytes it must become inside the written text.
  struct Piece {
    std::string in, out;
  };
  const Piece pieces[] = {
      {"õ", "õ"},
      {"€", "€"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\u2028", "\\u2028"},
      {"\u202E", "\\u202e"},
      {"\u2067", "\\u2067"},
      {"<", "\\u003c"},
      {"\"", "\\\""},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
  };
  // Every ordered pair of pieces at every offset from 0 to 19 is tried, which is 12 × 12 × 20 =
  // 2880 texts.
  for (const Piece& a : pieces) {
    for (const Piece& b : pieces) {
      for (size_t offset = 0; offset < 20; ++offset) {
        std::string pad(offset, 'x');
        // The pad moves piece a through each position of a 16-byte block, and the thirteen y's put
        // piece b at a different position than a. The trailing pad and z also move where the text
        // ends.
        std::string in = pad + a.in + "yyyyyyyyyyyyy" + b.in + pad + "z";
        std::string want = "[\"" + pad + a.out + "yyyyyyyyyyyyy" + b.out + pad + "z\"]";
        auto w = Write(std::vector<std::string>{in});
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(*w, want) << "offset " << offset;
        // The written form is read back and written again, and the second write must equal the
        // first, so decoding and re-encoding escapes and replaced bytes gives the same output.
        auto back = Read<std::vector<std::string>>(*w);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*Write(*back), want);
      }
    }
  }
}

// A writer with a sink hands over the same bytes as Write, in order, whether
// they fit the first block, fill many blocks or hold one text longer than a block.
TEST(JsonWrite, SinkGetsTheSameBytes) {
  struct Case {
    const char* name;
    // Item count and text length per case. "many blocks" gives many short items, and "long text"
    // gives a few items each longer than a block.
    size_t items, text;
  } cases[] = {{"small", 1, 10}, {"many blocks", 20000, 20}, {"long text", 3, 200000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Inner> items;
    for (size_t i = 0; i < c.items; ++i)
      items.push_back({std::string(c.text, static_cast<char>('a' + i % 26)) + "õ\n<", static_cast<std::int64_t>(i)});
    // The one-shot Write result is the byte stream the sink must reproduce.
    auto want = Write(items);
    ASSERT_TRUE(want.ok());
    struct Got {
      std::string bytes;
      size_t pieces = 0;
    } got;
    {
      // The sink gets back the context pointer passed with it and one piece per call; here it
      // appends the piece and counts the calls.
      Writer w([](void* context, std::string_view piece) {
        auto* g = static_cast<Got*>(context);
        g->bytes += piece;
        ++g->pieces;
      }, &got);
      WriteValue(w, items);
      // Finish is called before the writer's scope ends, and failed must be false afterwards.
      w.Finish();
      ASSERT_FALSE(w.failed());
    }
    // The comparison is made only after the block, once the writer is gone.
    EXPECT_EQ(got.bytes, *want);
    // Only outputs over 100000 bytes must arrive in more than one piece; smaller ones may come in
    // a single call.
    if (want->size() > 100000) {
      EXPECT_GT(got.pieces, 1u);
    }
  }
}

// The wire form of a text written out character by character from the rules,
// on the independent decoder of the text helpers.
std::string ReferenceString(std::string_view s) {
  // Lowercase hex digits, indexed by a four-bit value.
  static constexpr char kHex[] = "0123456789abcdef";
  static const std::map<char32_t, std::string> kShort = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"}, {'\f', "\\f"}};
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    // Decode reads one character at i and moves i past the bytes it used, so bytes is exactly the
    // sequence just decoded.
    const char32_t c = text::Decode(s, i);
    const std::string_view bytes = s.substr(start, i - start);
    // A decoded U+FFFD whose bytes are not its own three-byte encoding came from invalid input and
    // is written as one U+FFFD. A real U+FFFD in the input falls through to the last branch and is
    // copied.
    if (c == text::kReplacement && bytes != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else if (kShort.count(c)) {
      out += kShort.at(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
    } else if (c == 0x2028 || c == 0x2029 || text::IsBidiControl(c)) {
      out += std::string("\\u20") + kHex[(c >> 4) & 15] + kHex[c & 15];
    } else {
      // All other characters, multi-byte ones included, are copied as their original bytes.
      out += bytes;
    }
  }
  return out + "\"";
}

// Random texts of pieces that the block scan must tell apart: plain and
// multi-byte characters of every length, characters with limits on their
// second byte, invalid and cut-off sequences, escapes and separators, and
// long plain runs that fill whole blocks; every text is written and compared
// with the reference, and read back (with its raw bytes kept raw) as the text
// with each invalid byte replaced.
TEST(JsonWrite, StringsAgainstReference) {
  const std::string pieces[] = {
      "a", "Z", " ", "/", "õ", "Ü", "€", "„", "“", "–", "…", "\xF0\x9F\x98\x80", "\xE0\xA4\xB9", "\xED\x9F\xBF",
      "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", "\xE2\x80\xA7", "\xFF", "\xC0", "\xC1\xBF", "\x80", "\xBF", "\xE2\x82",
      "\xF0\x9F", "\xF0\x9F\x98", "\xED\xA0\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5",
      "\u2028", "\u2029", "\u202A", "\u202E", "\u202F", "\u2066", "\u2069", "\u206A", "\u2081", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "<", ">", "&",
      "0123456789abcdef", "õõõõõõõõ", "sõnad ja laused", "„kõrge“ – ",
  };
  // A fixed seed makes every run draw the same 20000 texts, so a failure can be replayed.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  // Each text has 0 to 24 pieces, so the empty text is drawn too.
  std::uniform_int_distribution<int> count(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (int k = count(rng); k > 0; --k) in += pieces[piece(rng)];
    SCOPED_TRACE(::testing::PrintToString(in));
    auto w = Write(std::vector<std::string>{in});
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(*w, "[" + ReferenceString(in) + "]");

    std::string raw = "[\"";  // only what JSON requires is escaped; invalid bytes stay raw
    for (char c : in) {
      // Besides control bytes, quote and backslash are the only bytes JSON requires to be escaped
      // inside a text.
      if (c == '"' || c == '\\') {
        raw += '\\';
        raw += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        raw += "\\u001f";
        raw.back() = "0123456789abcdef"[c & 15];
        raw[raw.size() - 2] = c >= 0x10 ? '1' : '0';
      } else {
        // Bytes from 0x7f up, invalid ones included, pass through unescaped.
        raw += c;
      }
    }
    raw += "\"]";
    auto back = Read<std::vector<std::string>>(raw);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(back->size(), 1u);
    // The reader must decode the escapes back to the original characters and replace invalid bytes
    // exactly as Sanitize does.
    ASSERT_EQ((*back)[0], text::Sanitize(in));
  }
}

TEST(JsonWrite, MapKeysInByteOrder) {
  // Keys chosen to show ordering by byte value: '<' (0x3c) and 'Z' (0x5a) sort before the
  // lowercase letters, "a" before "aa", '~' (0x7e) after 'b', and 'ä', whose first byte is above
  // 0x7f, last.
  std::map<std::string, std::int64_t> m = {{"b", 1}, {"a", 2}, {"ä", 3}, {"Z", 4}, {"aa", 5}, {"~", 6}, {"<", 7}};
  auto w = Write(m);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, R"({"\u003c":7,"Z":4,"a":2,"aa":5,"b":1,"~":6,"ä":3})");
  // Invalid UTF-8 in a key is replaced as in any text.
  auto bad = Write(std::map<std::string, std::int64_t>{{"k\xFF", 1}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Each case is the shortest digit string that reads back to the same bits. Plain decimal is used
  // from 1e-6 up to just below 1e21, and exponent form elsewhere, with "e-" or "e+" and no
  // padding. The literal 9007199254740993.0 already rounds to 2^53 in the source, so the writer
  // sees 9007199254740992.
  Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-3, "-3"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.25e22, "1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1330000, "1330000"},
      {1.23e20, "123000000000000000000"},
      {1000000000000000.5, "1000000000000000.5"},
      {12345.678, "12345.678"},
      {2.5e-6, "0.0000025"},
      {-0.000123, "-0.000123"},
      {0.12, "0.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto w = Write(std::vector<double>{c.in});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, std::string("[") + c.want + "]");
    // Shortest form that reads back to the same 64 bits.
    auto back = Read<std::vector<double>>(*w);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    // Equality alone cannot tell -0 from 0, so the sign bit is compared separately.
    EXPECT_EQ(std::signbit((*back)[0]), std::signbit(c.in));
    EXPECT_EQ((*back)[0], c.in);
  }
}

// Numbers are read exactly: the same double as the C library's correctly
// rounded conversion, whichever way the reader takes (short exact values,
// eight digits at a time, long mantissas, exponents, out of range).
TEST(JsonRead, NumbersExactly) {
  const char* cases[] = {
      "0",
      "-0",
      "0.1",
      "0.3",
      "1.5",
      "-2.75",
      "123456.78901234567",
      "0.12345678",
      "12345678.12345678",
      "1234567812345678",
      "9007199254740992",     // 2^53, the largest exact mantissa
      "9007199254740993",     // 2^53 + 1 rounds
      "900719925474099.3",
      "900719925474099.37",
      "1234567890123456789",  // 19 digits
      "12345678901234567890", // 20 digits
      "0.0000000000000000000001",  // 22 fraction digits
      "0.00000000000000000000001", // 23
      "1.7976931348623157",
      "17976931348623157e292",
      "1e0",
      "1E+2",
      "2.5e-3",
      "4.9406564584124654e-324",
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "6518.900000000001",
      "8384.400000000001",
      "0.30000000000000004",
      "99999999.99999999",
      "100000000",
      "68841",
      "-0.000001234",
      "3.14159265358979323846264338327950288",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = Read<std::vector<double>>(std::string("[") + c + "]");
    ASSERT_TRUE(r.ok()) << r.error().message;
    // strtod on the bare text gives the expected double, while the same text inside an array goes
    // through the JSON reader.
    double want = std::strtod(c, nullptr);
    EXPECT_EQ((*r)[0], want);
    EXPECT_EQ(std::signbit((*r)[0]), std::signbit(want));
  }
}

TEST(JsonRead, IntegersExactly) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  };
  // The reader accepts the full int64 range, including its minimum, whose magnitude is one above
  // the maximum. A fraction or exponent (even "1.0"), a plus sign, hex or a lone minus makes the
  // read fail.
  Case cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"2024", true, 2024},
      {"12345678", true, 12345678},
      {"123456789", true, 123456789},
      {"999999999999999999", true, 999999999999999999},     // 18 digits
      {"-999999999999999999", true, -999999999999999999},
      {"1000000000000000000", true, 1000000000000000000},   // 19 digits
      {"9223372036854775807", true, 9223372036854775807},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Read<std::vector<std::int64_t>>(std::string("[") + c.in + "]");
    // On a mismatch, the error message is printed when there is one.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    if (c.ok) {
      EXPECT_EQ((*r)[0], c.want);
    }
  }
}

TEST(JsonWrite, Integers) {
  // The int64 extremes are written with all their digits; the minimum cannot be negated within
  // int64.
  auto w = Write(std::vector<std::int64_t>{0, -1, std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "[0,-1,9223372036854775807,-9223372036854775808]");
  // Every digit count, at its edges, as integers and as whole doubles.
  for (int zeros = 0; zeros <= 18; ++zeros) {
    // p is 10 to the power zeros, at most 10^18.
    std::int64_t p = 1;
    for (int i = 0; i < zeros; ++i) p *= 10;
    // The values around each power: with zeros = 2 they are 99, 100, 101, -100 and 199. The
    // largest, 2 × 10^18 − 1, is still below the int64 maximum of about 9.22 × 10^18, so nothing
    // overflows.
    for (std::int64_t v : {p - 1, p, p + 1, -p, 2 * p - 1}) {
      SCOPED_TRACE(v);
      EXPECT_EQ(*Write(std::vector<std::int64_t>{v}), "[" + std::to_string(v) + "]");
      if (zeros <= 15) {  // whole doubles below 2^53
        EXPECT_EQ(*Write(std::vector<double>{static_cast<double>(v)}), "[" + std::to_string(v) + "]");
      }
    }
  }
}

// A record holding a value with no JSON form must make Write return an error with a non-empty
// message.
TEST(JsonWrite, FailsRatherThanWriteABadDocument) {
  struct Case {
    const char* name;
    Rec rec;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each record differs from zero in one field except nested. There Opt and Items are set too, so
  // the infinite Share is reached only after earlier keys, Opt among them, have been written.
  Rec nan, pinf, ninf, nested, omitted_nan, year;
  nan.Num = std::nan("");
  pinf.Num = inf;
  ninf.Num = -inf;
  nested.Items = {Inner{}, Inner{}};
  nested.Opt = Inner{};
  nested.Share = inf;
  omitted_nan.Share = std::nan("");  // NaN is not 0, so the key is written and fails
  year.At = FromUnix(253402300800);  // 10000-01-01T00:00:00Z
  Case cases[] = {
      {"NaN", nan}, {"+Inf", pinf}, {"-Inf", ninf}, {"infinity after other keys", nested},
      {"NaN in an omit-when-empty field", omitted_nan}, {"year 10000", year},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Write(c.rec);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.error().message.empty());
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonRead, Accepted) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the record written back
  };
  // A null value resets a field to zero, and an empty array or object reads the same as null. Keys
  // match ignoring case, even under Unicode case folding. For a repeated key the last value wins,
  // and objects, lists and map entries are replaced whole rather than merged. Underflow keeps its
  // sign: -1e-400 gives -0 in num, while share reads +0 and is omitted.
  Case cases[] = {
      {"empty object", "{}", kZeroRec},
      {"white space around and inside", " \t\r\n{ \n}\n ", kZeroRec},
      {"every key null", R"({"text":null,"int":null,"num":null,"flag":null,"at":null,"list":null,"map":null,)"
                         R"("opt":null,"sub":null,"label":null,"note":null,"extra":null,"items":null,"by_tag":null})",
       kZeroRec},
      {"empty array and object read like null", R"({"list":[],"map":{},"items":[],"by_tag":{}})", kZeroRec},
      {"unknown keys ignored",
       R"({"zz":1,"deep":{"a":[1,2.5e-3,{"b":[true,false,null,"\u00e4\n"]}],"c":{}},"text":"x","tail":[]})",
       Want({{"text", R"("x")"}})},
      {"case-insensitive key", R"({"TEXT":"x","Int":5,"By_Tag":{"k":{}}})",
       Want({{"text", R"("x")"}, {"int", "5"}, {"by_tag", R"({"k":{"name":"","count":0}})"}})},
      {"key matched under Unicode case folding", "{\"li\xC5\xBFt\":[\"s\"]}", Want({{"list", R"(["s"])"}})},
      {"repeated key: last wins", R"({"int":1,"int":2})", Want({{"int", "2"}})},
      {"repeated key in another case: last wins", R"({"int":1,"INT":2})", Want({{"int", "2"}})},
      {"repeated key: null after a value resets", R"({"int":1,"INT":null})", kZeroRec},
      {"repeated object replaced whole", R"({"sub":{"name":"a","count":1},"sub":{"name":"b"}})",
       Want({{"sub", R"({"name":"b","count":0})"}})},
      {"repeated list replaced whole", R"({"list":["a","b"],"list":["c"]})", Want({{"list", R"(["c"])"}})},
      {"repeated map key: last wins", R"({"map":{"a":1,"a":2}})", Want({{"map", R"({"a":2})"}})},
      {"repeated map key of records: the last replaces the first whole",
       R"({"by_tag":{"a":{"name":"x","count":1},"b":{},"a":{"count":2}}})",
       Want({{"by_tag", R"({"a":{"name":"","count":2},"b":{"name":"","count":0}})"}})},
      {"list elements start from zero", R"({"items":[{"name":"x","count":1},{"count":2}]})",
       Want({{"items", R"([{"name":"x","count":1},{"name":"","count":2}])"}})},
      {"integers at the 64-bit limits", R"({"int":-9223372036854775808,"extra":9223372036854775807})",
       Want({{"int", "-9223372036854775808"}, {"extra", "9223372036854775807"}})},
      {"negative zero integer", R"({"int":-0})", kZeroRec},
      {"number with fraction and exponent", R"({"num":-12.5E-1})", Want({{"num", "-1.25"}})},
      {"integral number too large for 64 bits into a number field", R"({"num":100000000000000000000000})",
       Want({{"num", "1e+23"}})},
      {"number underflow reads as zero with its sign", R"({"num":-1e-400,"share":1e-400})",
       Want({{"num", "-0"}})},
      {"smallest subnormal", R"({"num":4.9406564584124654e-324})", Want({{"num", "5e-324"}})},
      {"escapes decoded", R"({"text":"\"\\\/\b\f\n\r\t\u00e4\u20AC\ud83d\ude00\u0000"})",
       Want({{"text", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\\u0000\""}})},
      {"invalid UTF-8 read as U+FFFD per byte", "{\"text\":\"a\xFF\xE6\x97\"}",
       Want({{"text", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}})},
      {"lone surrogate escapes read as U+FFFD", R"({"text":"\ud800x\udc00\uD834"})",
       Want({{"text", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\""}})},
      {"time with offset kept", R"({"at":"2026-03-01T12:00:00.120+02:00"})",
       Want({{"at", R"("2026-03-01T12:00:00.12+02:00")"}})},
      {"named text carried unchanged", R"({"label":" fakt "})", Want({{"label", R"(" fakt ")"}})},
      {"escaped key", R"({"t\u0065xt":"x"})", Want({{"text", R"("x")"}})},
      {"omitted keys read when present", R"({"note":"n","extra":2,"mark":true,"share":0.5,"maybe":{}})",
       Want({{"note", R"("n")"}, {"extra", "2"}, {"mark", "true"}, {"share", "0.5"},
             {"maybe", R"({"name":"","count":0})"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read<Rec>(c.doc);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Each document is read into Rec and written back, so the comparison checks reading and
    // writing together.
    EXPECT_EQ(MustWrite(*r), c.want);
  }
}

TEST(JsonRead, ExactKeyPreferredOverCaseFolded) {
  struct Case {
    const char* doc;
    const char* lower;
    const char* upper;
  };
  // An exact match wins whatever the key order in the document; in the first case "VALUE" comes
  // first and still goes to Upper. A key matching neither field exactly goes to the first field in
  // table order, Lower.
  Case cases[] = {
      {R"({"VALUE":"u","value":"l"})", "l", "u"},
      {R"({"value":"l","VALUE":"u"})", "l", "u"},
      {R"({"Value":"f"})", "f", ""},  // no exact match: the first field that matches when case is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Read<Pair>(c.doc);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Lower, c.lower);
    EXPECT_EQ(r->Upper, c.upper);
  }
}

TEST(JsonRead, Rejected) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // the whole message, or its start when it ends in "…"
  };
  // Each message holds the byte offset of the error, counted from 0, and the field name when the
  // error lies in a known field's value; errors in values of unknown keys carry no field name.
  // Example: in {"int":5.5}, '{' is byte 0 and the colon byte 6, so the value starts at byte 7. In
  // "01" the 0 is read as the value and the 1 at byte 8 is unexpected.
  Case cases[] = {
      {"fraction into an integer", R"({"int":5.5})",
       "vigane JSON (bait 7, väli „int“): oodati täisarvu, leiti murdosa või astendajaga arv"},
      {"whole number with fraction", R"({"int":5.0})", "vigane JSON (bait 7, väli „int“): …"},
      {"exponent into an integer", R"({"int":5e0})", "vigane JSON (bait 7, väli „int“): …"},
      {"integer over 64 bits", R"({"int":9223372036854775808})",
       "vigane JSON (bait 7, väli „int“): täisarv ei mahu 64 bitti"},
      {"integer under 64 bits", R"({"int":-9223372036854775809})", "vigane JSON (bait 7, väli „int“): …"},
      {"text into an integer", R"({"int":"5"})", "vigane JSON (bait 7, väli „int“): oodati täisarvu, leiti tekst"},
      {"number into a text", R"({"text":5})", "vigane JSON (bait 8, väli „text“): oodati teksti, leiti arv"},
      {"text into a flag", R"({"flag":"true"})", "vigane JSON (bait 8, väli „flag“): oodati tõeväärtust, leiti tekst"},
      {"flag into a number", R"({"num":true})", "vigane JSON (bait 7, väli „num“): oodati arvu, leiti tõeväärtus"},
      {"object into a list", R"({"list":{}})", "vigane JSON (bait 8, väli „list“): oodati massiivi, leiti objekt"},
      {"array into a map", R"({"map":[]})", "vigane JSON (bait 7, väli „map“): oodati objekti, leiti massiiv"},
      {"array into a record", R"({"sub":[]})", "vigane JSON (bait 7, väli „sub“): …"},
      {"number into a time", R"({"at":5})", "vigane JSON (bait 6, väli „at“): oodati aega tekstina, leiti arv"},
      {"bad time", R"({"at":"2026-02-30T00:00:00Z"})", "vigane JSON (bait 6, väli „at“): vigane aeg …"},
      {"wrong type in a list element", R"({"list":["a",1]})", "vigane JSON (bait 13, väli „list“): …"},
      {"wrong type deep inside", R"({"items":[{"count":"x"}]})",
       "vigane JSON (bait 19, väli „count“): oodati täisarvu, leiti tekst"},
      {"number too large for a double", R"({"num":1e400})", "vigane JSON (bait 7, väli „num“): arv on liiga suur"},
      {"not an object", "[]", "vigane JSON (bait 0): oodati objekti, leiti massiiv"},
      {"empty document", "", "vigane JSON (bait 0): oodati objekti, leiti sisendi lõpp"},
      {"only white space", "  \n", "vigane JSON (bait 3): …"},
      {"trailing garbage", "{} x", "vigane JSON (bait 3): dokumendi järel on üleliigne sisu"},
      {"two documents", "{}{}", "vigane JSON (bait 2): dokumendi järel on üleliigne sisu"},
      {"trailing comma", R"({"int":1,})", "vigane JSON (bait 9): oodati võtit jutumärkides"},
      {"missing colon", R"({"int" 1})", "vigane JSON (bait 7): oodati ':'"},
      {"missing value", R"({"int":})", "vigane JSON (bait 7, väli „int“): …"},
      {"unclosed object", R"({"int":1)", "vigane JSON (bait 8): oodati ',' või '}'"},
      {"single quotes", "{'int':1}", "vigane JSON (bait 1): oodati võtit jutumärkides"},
      {"unquoted key", "{int:1}", "vigane JSON (bait 1): …"},
      {"leading zero", R"({"int":01})", "vigane JSON (bait 8): oodati ',' või '}'"},
      {"plus sign", R"({"int":+1})", "vigane JSON (bait 7, väli „int“): …"},
      {"unterminated text", R"({"text":"abc)", "vigane JSON (bait 12, väli „text“): lõpetamata tekst"},
      {"raw control character in text", "{\"text\":\"a\nb\"}", "vigane JSON (bait 10, väli „text“): …"},
      {"bad escape", R"({"text":"\x"})", "vigane JSON (bait 9, väli „text“): vigane paojada"},
      {"short unicode escape", R"({"text":"\u12"})", "vigane JSON (bait 9, väli „text“): vigane \\u paojada"},
      {"byte order mark", "\xEF\xBB\xBF{}", "vigane JSON (bait 0): …"},
      // Unknown keys are skipped, but their values must still be well-formed.
      {"unknown key: cut array", R"({"zz":[1,2})", "vigane JSON (bait 10): oodati ',' või ']'"},
      {"unknown key: bad literal", R"({"zz":tru})", "vigane JSON (bait 6): vigane literaal"},
      {"unknown key: bad number", R"({"zz":1.})", "vigane JSON (bait 8): …"},
      {"unknown key: bad exponent", R"({"zz":1e})", "vigane JSON (bait 8): …"},
      {"unknown key: lone minus", R"({"zz":-})", "vigane JSON (bait 6): vigane arv"},
      {"unknown key: bad escape", R"({"zz":"\q"})", "vigane JSON (bait 7): vigane paojada"},
      {"unknown key: control character", "{\"zz\":\"\t\"}", "vigane JSON (bait 7): …"},
      {"unknown key: trailing comma", R"({"zz":[1,]})", "vigane JSON (bait 9): ootamatu märk"},
      {"unknown key: object without value", R"({"zz":{"a"}})", "vigane JSON (bait 10): oodati ':'"},
      {"unknown key: NaN", R"({"zz":NaN})", "vigane JSON (bait 6): ootamatu märk"},
      {"error after a complete record", R"({"int":1,"zz":[}])", "vigane JSON (bait 15): ootamatu märk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read<Rec>(c.doc);
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    const std::string ellipsis = "…";
    // The ellipsis is a multi-byte UTF-8 character, so its byte length is used. An expectation
    // ending in it is compared as a prefix of the message, and any other expectation as the whole
    // message.
    if (want.size() >= ellipsis.size() && want.compare(want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      want.resize(want.size() - ellipsis.size());
      EXPECT_EQ(r.error().message.substr(0, want.size()), want) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want);
    }
  }
}

// Nesting as the value of an unknown key: the record itself is the first level.
std::string Nested(int levels, bool objects) {
  // Rec is level one and the value of "zz" adds levels − 1 more, so Nested(3, false) gives
  // {"zz":[[0]]}.
  std::string doc = "{\"zz\":";
  for (int i = 1; i < levels; ++i) doc += objects ? "{\"a\":" : "[";
  doc += "0";
  for (int i = 1; i < levels; ++i) doc += objects ? "}" : "]";
  return doc + "}";
}

TEST(JsonRead, NestingLimit) {
  struct Case {
    const char* name;
    int levels;
    bool objects;
    bool ok;
  };
  // kMaxDepth counts the record itself, so a document at the limit passes and one level more
  // fails.
  Case cases[] = {
      {"arrays at the limit", kMaxDepth, false, true},
      {"arrays one over", kMaxDepth + 1, false, false},
      {"objects at the limit", kMaxDepth, true, true},
      {"objects one over", kMaxDepth + 1, true, false},
      {"far over, unclosed", 100000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = Nested(c.levels, c.objects);
    // For the far case the document becomes 100000 unclosed '[', and it must still fail with the
    // nesting message rather than an end-of-input error.
    if (c.levels > kMaxDepth + 1) doc = "{\"zz\":" + std::string(static_cast<size_t>(c.levels), '[');
    auto r = Read<Rec>(doc);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    if (!c.ok) {
      EXPECT_NE(r.error().message.find("liiga sügav pesastus"), std::string::npos) << r.error().message;
    }
  }
  // The same limit for a document read as a whole value.
  std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Validate(at_limit).ok());
  std::string over = "[" + at_limit + "]";
  auto err = Validate(over);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message.find("liiga sügav pesastus"), std::string::npos);
}

TEST(JsonRead, ListsAndMapsOfRecords) {
  // A null element reads as a zero Inner, and "NAME" matches name ignoring case.
  auto r = Read<std::vector<Inner>>(R"([{"name":"a","count":1},null,{"NAME":"c"}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<Inner>{{"a", 1}, {}, {"c", 0}}));
  // "a":null keeps its key with a zero Inner, so the map has two entries.
  auto m = Read<std::map<Tag, Inner>>(R"({"b":{"count":2},"a":null})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(Tag("b")).Count, 2);
  EXPECT_EQ(m->at(Tag("a")), Inner{});
  // One element of the wrong type fails the whole read.
  auto bad = Read<std::vector<Inner>>(R"([{"name":"a"},{"count":true}])");
  EXPECT_FALSE(bad.ok());
}

TEST(JsonValidate, WholeDocuments) {
  struct Case {
    const char* doc;
    bool ok;
  };
  Case cases[] = {
      {"0", true},      {"-0.5e+3", true},  {"\"x\"", true},  {"null", true},      {"[]", true},
      {"{}", true},     {" [1, {\"a\": [null]}] ", true},     {"", false},         {"[", false},
      {"]", false},     {"[1]]", false},    {"{\"a\"}", false}, {"nul", false},    {"[1,]", false},
      {"1 2", false},   {"\"\\u00\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(Validate(c.doc).ok(), c.ok);
  }
}

}  // namespace
}  // namespace core::base::json
