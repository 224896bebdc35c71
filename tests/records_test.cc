// The records of the analysis document: their small operations, the fixed
// vocabularies, the wire form of the analysis and of the list reply, and the
// round trip of complete documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/provenance/provenance.h"
#include "core/risk/risk.h"
#include "core/scenario/scenario.h"
#include "core/source/source.h"
#include "core/stakeholder/stakeholder.h"
#include "core/store/store.h"

namespace {

namespace json = core::base::json;
using core::analysis::Analysis;

// Reads the whole file in binary mode, so line endings and UTF-8 bytes come back unchanged. A file
// that cannot be opened yields an empty string rather than an error, and the round-trip test
// checks for that.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds the path from the KAALUKODA_SOURCE_DIR macro, so fixtures are found under tests/data
// whatever directory the test runs in.
std::string Fixture(const char* name) { return Slurp(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/" + name); }

// On failure this records a non-fatal failure carrying the writer's message and returns an empty
// string. The caller's comparison then fails too, and the test keeps running.
std::string MustWrite(const Analysis& a) {
  auto w = json::Write(a);
  EXPECT_TRUE(w.ok()) << w.error().message;
  return w.ok() ? *w : std::string();
}

// On failure this records the reader's message and returns a default Analysis, so the test goes on
// and the caller's equality checks show the damage.
Analysis MustRead(const std::string& doc) {
  auto r = json::Read<Analysis>(doc);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : Analysis{};
}

// A plain substring test. The wire tests use it to check for fragments of the written text instead
// of whole documents.
bool Has(const std::string& doc, const std::string& piece) { return doc.find(piece) != std::string::npos; }

// ---------------------------------------------------------------------------
// Operations of the statistics and scenario records

TEST(Series, Last) {
  // An empty series answers Last with the zero point {0, 0} rather than failing, so callers need
  // not check for emptiness first.
  core::source::Series empty;
  EXPECT_EQ(empty.Last(), (core::source::Point{0, 0}));
  core::source::Series s;
  s.Points = {{2019, 1}, {2020, 2}, {2021, 3.5}};
  // Last returns the final stored point, here year 2021 with value 3.5. It is taken by position,
  // not by the largest year.
  EXPECT_EQ(s.Last(), (core::source::Point{2021, 3.5}));
  EXPECT_EQ(s.Points.size(), 3u);  // unchanged
}

// From the cases, Valid needs 0 ≤ min ≤ max ≤ 99, so {0,100}, {-1,5} and {30,20} fail. String
// prints one number when both ends are equal and otherwise "min–max" with an en dash. It does so
// even for invalid ranges such as "30–20".
TEST(AgeRange, ValidAndString) {
  struct Case {
    std::int64_t min, max;
    bool valid;
    const char* text;
  };
  Case cases[] = {
      {16, 16, true, "16"},  {13, 17, true, "13–17"},   {0, 99, true, "0–99"},  {0, 100, false, "0–100"},
      {-1, 5, false, "-1–5"}, {30, 20, false, "30–20"}, {0, 0, true, "0"},      {99, 99, true, "99"},
      {-5, -5, false, "-5"}, {100, 100, false, "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Aggregate initialisation fills min first, then max, matching the column order of the table.
    core::source::AgeRange r{c.min, c.max};
    EXPECT_EQ(r.Valid(), c.valid);
    EXPECT_EQ(r.String(), c.text);
  }
}

// Low and High behave like Value ∓ Half clamped into [Min, Max], e.g. 0.95 + 0.1 = 1.05 becomes 1.
// When Min > Max both give Min: 0.2 and 0.4 both become 0.5. A NaN in Value or Half comes out as
// NaN, and infinite bounds leave 0.2 and 0.4 untouched.
TEST(Assumption, LowAndHigh) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value, half, min, max;
    double low, high;  // NaN: expect NaN
  };
  Case cases[] = {
      {"inside the bounds", 0.3, 0.1, 0, 1, 0.2, 0.4},
      {"high end bounded", 0.95, 0.1, 0, 1, 0.85, 1},
      {"low end bounded", 0.05, 0.1, 0, 1, 0, 0.15},
      {"bounds both zero", 0.3, 0.1, 0, 0, 0, 0},
      {"min above max gives min", 0.3, 0.1, 0.5, 0.2, 0.5, 0.5},
      {"NaN half", 0.3, nan, 0, 1, nan, nan},
      {"NaN value", nan, 0.1, 0, 1, nan, nan},
      {"infinite bounds", 0.3, 0.1, -inf, inf, 0.3 - 0.1, 0.3 + 0.1},
      {"value outside the bounds is not itself bounded", 5, 0, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::scenario::Assumption a;
    a.Value = c.value;
    a.Half = c.half;
    a.Min = c.min;
    a.Max = c.max;
    // NaN compares unequal to everything, EXPECT_NEAR included, so expected NaNs are checked with
    // isnan instead.
    if (std::isnan(c.low)) {
      EXPECT_TRUE(std::isnan(a.Low()));
    } else {
      // The 1e-12 tolerance absorbs binary rounding: 0.3 - 0.1 is not exactly 0.2 as a double.
      EXPECT_NEAR(a.Low(), c.low, 1e-12);
    }
    if (std::isnan(c.high)) {
      EXPECT_TRUE(std::isnan(a.High()));
    } else {
      EXPECT_NEAR(a.High(), c.high, 1e-12);
    }
    // Low and High clamp only their results. In the last case the stored Value of 5 stays 5 even
    // though both ends become 1.
    if (!std::isnan(c.value)) {
      EXPECT_EQ(a.Value, c.value);
    }
  }
}

// ---------------------------------------------------------------------------
// Vocabularies

TEST(Vocabulary, Labels) {
  using core::provenance::Label;
  struct Case {
    const char* value;
    const char* title;
    const char* explain;
    const char* cls;
  };
  // Labels match byte for byte. Lower case, an ASCII U for Ü, a doubled or leading space and the
  // empty string all fall back to the raw value as title, an empty explanation and the class
  // "other".
  Case cases[] = {
      {"FAKT", "Fakt", "Pärineb kontrollitud allikast; allikas ja selle metaandmed on näha.", "fact"},
      {"EELDUS", "Eeldus", "Sõnastatud eeldus, mida saab muuta; näidatud koos vahemikuga.", "assumption"},
      {"REEGEL", "Reeglipõhine",
       "Loodud läbipaistva reegli järgi (ilma tehisaruta); sama sisend annab alati sama tulemuse.", "rule"},
      {"KASUTAJA", "Kasutaja sisestus", "Kasutaja sisestatud või kinnitatud.", "user"},
      {"AI-SÜNTEES", "AI-süntees", "Keelemudeli loodud tekst. Vajab inimese kontrolli; ei sisalda arvutusi.", "ai"},
      {"POLE ANDMEID", "Pole piisavalt andmeid",
       "Usaldusväärseks hinnanguks pole piisavalt andmeid; näidatud, mida oleks vaja.", "nodata"},
      {"MUDELIHINNANG", "Mudelihinnang",
       "Arvutatud läbipaistva valemiga faktidest ja eeldustest (mitte keelemudeli poolt).", "model"},
      {"fakt", "fakt", "", "other"},
      {"", "", "", "other"},
      {"AI-SUNTEES", "AI-SUNTEES", "", "other"},
      {"POLE  ANDMEID", "POLE  ANDMEID", "", "other"},
      {" FAKT", " FAKT", "", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Label l(c.value);
    EXPECT_EQ(core::provenance::Title(l), c.title);
    EXPECT_EQ(core::provenance::Explain(l), c.explain);
    EXPECT_EQ(core::provenance::Class(l), c.cls);
  }
  // Ü takes two bytes in UTF-8, so the ten letters make 11 bytes. This pins the source encoding
  // that the label table above relies on.
  EXPECT_EQ(std::string("AI-SÜNTEES").size(), 11u);
}

TEST(Vocabulary, FieldKeys) {
  using core::hypothesis::FieldKey;
  struct Case {
    const char* value;
    const char* title;
    const char* hint;
  };
  // Unknown keys, such as the plural, the capitalised form or the empty string, get their own text
  // as title and an empty hint.
  Case cases[] = {
      {"probleem", "Probleem ja sümptomid",
       "Mis on praegu valesti ja kuidas see avaldub? Kirjelda probleemi, mitte lahendust."},
      {"pohjus", "Oletatav põhjus / toimemehhanism", "Miks probleem tekib? Mis on põhjus-tagajärg seos?"},
      {"sihtruhm", "Sihtrühm või süsteem", "Keda või mida muudatus otseselt puudutab?"},
      {"sekkumine", "Kavandatav sekkumine", "Mida täpselt muudetakse (kohustus, keeld, toetus, teenus)?"},
      {"tulemus", "Soovitud tulemus ja mõõdik", "Mis peaks muutuma ja millise mõõdikuga seda mõõta?"},
      {"ajaperiood", "Ajaperiood", "Millise aja jooksul mõju võiks avalduda?"},
      {"eeldused", "Olulised eeldused", "Mis peab tõeks osutuma, et sekkumine toimiks?"},
      {"alternatiivid", "Alternatiivid (sh baasstsenaarium)",
       "Mis juhtub, kui midagi ei muudeta? Milline oleks vähem koormav lahendus?"},
      {"lahtised", "Küsimused, millele veel ei saa vastata", "Mida me veel ei tea?"},
      {"tulemused", "tulemused", ""},
      {"Probleem", "Probleem", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FieldKey k(c.value);
    EXPECT_EQ(core::hypothesis::Title(k), c.title);
    EXPECT_EQ(core::hypothesis::Hint(k), c.hint);
  }
  // FieldOrder is the nine keys in display order. The writer instead emits hypothesis fields in
  // byte order, as WriteEdgeCases shows.
  const std::vector<FieldKey> order = {"probleem", "pohjus",   "sihtruhm",      "sekkumine", "tulemus",
                                       "ajaperiood", "eeldused", "alternatiivid", "lahtised"};
  EXPECT_EQ(core::hypothesis::FieldOrder(), order);
}

// A vocabulary with a validity test: Title and Valid of every row, and the
// ordered list, which holds exactly the rows marked valid, in their order.
struct VocabularyCase {
  // The raw value as written on the wire. T must be constructible from it.
  const char* value;
  // Expected Title: the display text for known values, the raw value itself for unknown ones.
  const char* title;
  // Whether the value belongs to the vocabulary. The valid rows, in table order, must equal the
  // vocabulary's list.
  bool valid;
};

// Checks Title and Valid row by row, then compares the list function's result with the valid rows.
// Because whole vectors are compared, the valid rows must appear in the same order as the
// vocabulary's list, with no repeats.
template <class T>
void ExpectVocabulary(std::initializer_list<VocabularyCase> cases, std::string (*title)(const T&),
                      bool (*valid)(const T&), const std::vector<T>& list) {
  std::vector<T> valid_values;
  for (const VocabularyCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(title(T(c.value)), c.title);
    EXPECT_EQ(valid(T(c.value)), c.valid);
    // Only rows marked valid are collected, keeping table order, so the invalid variants at the
    // end never reach the expected list.
    if (c.valid) valid_values.emplace_back(c.value);
  }
  EXPECT_EQ(list, valid_values);
}

// Seven categories are valid. Changing case, adding a leading space or passing the empty string
// makes a value unknown.
TEST(Vocabulary, ImpactCategories) {
  ExpectVocabulary<core::impact::Category>(
      {
          {"sotsiaalne", "Sotsiaalne, sh demograafiline mõju", true},
          {"julgeolek", "Mõju riigi julgeolekule ja välissuhetele", true},
          {"majandus", "Mõju majandusele", true},
          {"keskkond", "Mõju elu- ja looduskeskkonnale", true},
          {"regionaalne", "Mõju regionaalarengule", true},
          {"riigikorraldus", "Mõju riigiasutuste ja KOV korraldusele", true},
          {"muu", "Muu otsene või kaudne mõju", true},
          {"Sotsiaalne", "Sotsiaalne", false},
          {" muu", " muu", false},
          {"", "", false},
      },
      core::impact::Title, core::impact::Valid, core::impact::Categories());
}

// The values are ASCII spellings while the titles carry the diacritics. The same word written with
// ü is therefore invalid and titled as itself.
TEST(Vocabulary, RiskTypes) {
  ExpectVocabulary<core::risk::Type>(
      {
          {"andmelunk", "Andmelünk", true},
          {"mudelilunk", "Mudelilünk", true},
          {"oiguslik-eeldus", "Õiguslik eeldus", true},
          {"rakendusrisk", "Rakendusrisk", true},
          {"kaitumuslik", "Käitumuslik risk", true},
          {"julgeolek", "Julgeolekuoht", true},
          {"kuberturve", "Küberturvalisuse risk", true},
          {"korvalmoju", "Kõrvalmõju", true},
          {"sihtruhma-erisus", "Sihtrühma erisus", true},
          {"tundlik-eeldus", "Tundlik eeldus", true},
          {"andmelünk", "andmelünk", false},
          {"Andmelunk", "Andmelunk", false},
          {"", "", false},
      },
      core::risk::Title, core::risk::Valid, core::risk::Types());
}

// Five kinds are valid. A trailing space or the diacritic spelling is enough to make a value
// unknown.
TEST(Vocabulary, PartyKinds) {
  ExpectVocabulary<core::stakeholder::Kind>(
      {
          {"otsene-adressaat", "Otsene adressaat", true},
          {"rakendaja", "Rakendaja", true},
          {"jarelevalve", "Järelevalve", true},
          {"kaudne", "Kaudne mõjutatu", true},
          {"ekspert", "Ekspert / andmevaldaja", true},
          {"järelevalve", "järelevalve", false},
          {"kaudne ", "kaudne ", false},
          {"", "", false},
      },
      core::stakeholder::Title, core::stakeholder::Valid, core::stakeholder::Kinds());
}

// Scenario kinds have only Title here, with no Valid or list to use, so the rows are checked
// directly. Unknown values again fall back to their own text.
TEST(Vocabulary, ScenarioKinds) {
  using core::scenario::Kind;
  struct Case {
    const char* value;
    const char* title;
  };
  Case cases[] = {
      {"baas", "Baasstsenaarium"},
      {"sekkumine", "Sekkumisstsenaarium"},
      {"alternatiiv", "Alternatiivstsenaarium"},
      {"Sekkumine", "Sekkumine"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(core::scenario::Title(Kind(c.value)), c.title);
  }
}

// The same string means different things in different vocabularies, because each namespace has its
// own Title. A value must be looked up in the vocabulary of its field.
TEST(Vocabulary, SameValueInTwoVocabularies) {
  EXPECT_EQ(core::impact::Title(core::impact::Category("julgeolek")), "Mõju riigi julgeolekule ja välissuhetele");
  EXPECT_EQ(core::risk::Title(core::risk::Type("julgeolek")), "Julgeolekuoht");
  EXPECT_EQ(core::hypothesis::Title(core::hypothesis::FieldKey("sekkumine")), "Kavandatav sekkumine");
  EXPECT_EQ(core::scenario::Title(core::scenario::Kind("sekkumine")), "Sekkumisstsenaarium");
}

// ---------------------------------------------------------------------------
// The analysis document on the wire

const std::string kAssumption0 =
    R"({"key":"","title":"","unit":"","value":0,"half":0,"min":0,"max":0,"step":0,"basis":"","label":""})";
// The zero Series on the wire. The zero time is written as year 1 in UTC, and an empty points list
// is written as null, not [].
const std::string kSeries0 =
    R"({"meta":{"id":"","name":"","owner":"","coverage":"","updated":"","quality":"","licence":"","kind":"","url":""},)"
    R"("indicator":"","query":"","query_hash":"","fetched_at":"0001-01-01T00:00:00Z","live":false,"points":null})";
// The exact bytes for a zero Analysis in the writer's key order. Nested records appear in full
// even when zero, and empty lists and maps appear as null. Optional keys such as result,
// result_error, injection, notice and restored_from are left out entirely.
const std::string kAnalysis0 =
    R"({"id":"","title":"","idea":"","seeded":false,"created_at":"0001-01-01T00:00:00Z",)"
    R"("updated_at":"0001-01-01T00:00:00Z","hypothesis":{"idea":"","statement":"","fields":null},"flaws":null,)"
    R"("questions":null,"impacts":null,"parties":null,"risks":null,"target":{"min":0,"max":0},"target_text":"",)"
    R"("age_based":false,"indicator":"","prevalence":)" +
    kAssumption0 + R"(,"trend":)" + kAssumption0 + R"(,"horizon":0,"scenarios":null,"population":)" + kSeries0 +
    R"(,"coverage":null,"sources":null,"model_calls":null})";

TEST(AnalysisWire, ZeroValue) {
  Analysis zero;
  // The comparison is byte for byte, so any change to key order, spacing or number format shows up
  // here.
  EXPECT_EQ(MustWrite(zero), kAnalysis0);
  // Keys missing from the input take zero values, so "{}" reads to the same record as a
  // default-constructed one.
  EXPECT_EQ(MustRead("{}"), zero);
  EXPECT_FALSE(MustRead("{}").Result.has_value());
  // The nulls written for empty lists and maps read back as empty containers, so the zero document
  // round-trips.
  EXPECT_EQ(MustRead(kAnalysis0), zero);
}

// Each case reads a small document and then runs its own check on the result. null, [] and a
// missing key all give an empty list, and the writer always emits null for it. Unknown keys are
// skipped even when nested. Vocabulary fields are carried through without validation.
TEST(AnalysisWire, ReadEdgeCases) {
  struct Case {
    const char* name;
    std::string doc;
    std::function<void(const Analysis&)> check;
  };
  Case cases[] = {
      {"flaws null", R"({"flaws":null})", [](const Analysis& a) { EXPECT_TRUE(a.Flaws.empty()); }},
      {"flaws empty", R"({"flaws":[]})", [](const Analysis& a) { EXPECT_TRUE(a.Flaws.empty()); }},
      {"flaws missing", R"({"id":"x"})", [](const Analysis& a) { EXPECT_TRUE(a.Flaws.empty()); }},
      {"horizon 5", R"({"horizon":5})", [](const Analysis& a) { EXPECT_EQ(a.Horizon, 5); }},
      {"unknown keys ignored, vocabulary values carried unchanged",
       R"({"tundmatu":{"x":[1,2]},"risks":[{"type":"Uus Tüüp","label":"fakt"}],"parties":[{"kind":"KAUDNE"}]})",
       [](const Analysis& a) {
         ASSERT_EQ(a.Risks.size(), 1u);
         EXPECT_EQ(a.Risks[0].Type, "Uus Tüüp");
         EXPECT_EQ(a.Risks[0].Label, "fakt");
         ASSERT_EQ(a.Parties.size(), 1u);
         EXPECT_EQ(a.Parties[0].Kind, "KAUDNE");
       }},
      {"hypothesis fields null", R"({"hypothesis":{"idea":"i","fields":null}})",
       [](const Analysis& a) {
         EXPECT_TRUE(a.Hypothesis.Fields.empty());
         // Get on a hypothesis with no fields answers the empty string rather than failing.
         EXPECT_EQ(core::hypothesis::Get(a.Hypothesis, "probleem"), "");
       }},
      {"result null is no result", R"({"result":null})", [](const Analysis& a) { EXPECT_FALSE(a.Result); }},
      {"empty result object is a result", R"({"result":{}})",
       [](const Analysis& a) {
         ASSERT_TRUE(a.Result);
         // An explicit null means no result, but an empty object is a present result holding
         // default values.
         EXPECT_EQ(*a.Result, core::scenario::Result{});
       }},
      {"time with offset", R"({"updated_at":"2026-03-01T12:00:00+02:00"})",
       [](const Analysis& a) {
         // 12:00 at +02:00 is 10:00 UTC. The offset is kept as 7200 seconds so the writer can
         // reproduce it, while SameInstant compares only the moment.
         EXPECT_EQ(a.UpdatedAt.offset_seconds, 7200);
         EXPECT_TRUE(a.UpdatedAt.SameInstant(*core::base::ParseTime("2026-03-01T10:00:00Z")));
       }},
      {"keys in another letter case", R"({"ID":"a","Model_Calls":[{"In_Tokens":3}],"RESTORED_FROM":2})",
       [](const Analysis& a) {
         // Key matching ignores letter case, including the nested "In_Tokens" and "RESTORED_FROM",
         // which fills Restored.
         EXPECT_EQ(a.ID, "a");
         ASSERT_EQ(a.ModelCalls.size(), 1u);
         EXPECT_EQ(a.ModelCalls[0].InTokens, 3);
         EXPECT_EQ(a.Restored, 2);
       }},
      {"coverage keys naming no scenario are carried", R"({"coverage":{"puudub":{"points":[{"year":2024}]}}})",
       [](const Analysis& a) {
         // Coverage map keys are not checked against the scenarios; any key is kept together with
         // its series.
         ASSERT_EQ(a.Coverage.count("puudub"), 1u);
         EXPECT_EQ(a.Coverage.at("puudub").Last().Year, 2024);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::Read<Analysis>(c.doc);
    // ASSERT inside the loop stops the whole test at the first case that fails to read.
    ASSERT_TRUE(r.ok()) << r.error().message;
    c.check(*r);
  }
}

// One bad field fails the whole read, and the message quotes that field's key between „ and “.
// Integers refuse fractions, text and exponent form, even 1e2. A boolean refuses 1. 1e999
// overflows a double, and 9223372036854775808 is one past the largest int64. Errors deep inside
// arrays still name the innermost key.
TEST(AnalysisWire, ReadFailsAsAWhole) {
  struct Case {
    const char* name;
    std::string doc;
    const char* key;  // the field named in the error
  };
  Case cases[] = {
      {"horizon with a fraction", R"({"id":"x","horizon":5.5})", "horizon"},
      {"horizon as text", R"({"horizon":"5"})", "horizon"},
      {"restored_from with exponent", R"({"restored_from":1e2})", "restored_from"},
      {"seeded as number", R"({"seeded":1})", "seeded"},
      {"flaws as object", R"({"flaws":{}})", "flaws"},
      {"fields as array", R"({"hypothesis":{"fields":[]}})", "fields"},
      {"bad time deep inside", R"({"model_calls":[{"at":"eile"}]})", "at"},
      {"bad point year", R"({"population":{"points":[{"year":2020.5}]}})", "year"},
      {"number too large", R"({"prevalence":{"value":1e999}})", "value"},
      {"integer too large", R"({"model_calls":[{"in_tokens":9223372036854775808}]})", "in_tokens"},
      {"label as number", R"({"risks":[{"label":1}]})", "label"},
      {"dropped element not text", R"({"model_calls":[{"dropped":["a",null,3]}]})", "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::Read<Analysis>(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Has(r.error().message, std::string("väli „") + c.key + "“")) << r.error().message;
  }
  // Malformed after a complete analysis: no partly read record comes back.
  auto trailing = json::Read<Analysis>(Fixture("typical_analysis.json") + ",");
  ASSERT_FALSE(trailing.ok());
  EXPECT_TRUE(Has(trailing.error().message, "dokumendi järel on üleliigne sisu")) << trailing.error().message;
}

TEST(AnalysisWire, WriteEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Analysis&)> change;
    std::vector<std::string> present, absent;
  };
  Case cases[] = {
      {"no result, no error", [](Analysis&) {}, {R"("flaws":null)", R"("model_calls":null})"},
       {R"("result")", R"("result_error")", R"("injection")", R"("notice")", R"("restored_from")"}},
      {"restored_from 3", [](Analysis& a) { a.Restored = 3; }, {R"(,"restored_from":3})"}, {}},
      {"restored_from 0", [](Analysis& a) { a.Restored = 0; }, {}, {R"("restored_from")"}},
      {"result error and notice",
       [](Analysis& a) {
         // With an error text and no result, result_error is written and the result key stays
         // absent, as the absent list of this case checks.
         a.ResultErr = "Sihtrühma andmed puuduvad.";
         a.Notice = "Teade <b>";
       },
       {R"("coverage":null,"result_error":"Sihtrühma andmed puuduvad.","sources":null)",
        R"("notice":"Teade \u003cb\u003e")"},
       {R"("result":)"}},
      {"party neither removed nor with reason", [](Analysis& a) { a.Parties.emplace_back(); },
       {R"("parties":[{"id":"","name":"","kind":"","change":"","impact":"","why":"","ask":"","strength":"","label":""}])"},
       {R"("removed")", R"("reason")"}},
      {"party removed with reason",
       [](Analysis& a) {
         a.Parties.emplace_back();
         a.Parties[0].Removed = true;
         a.Parties[0].Reason = "topelt";
       },
       {R"("label":"","removed":true,"reason":"topelt"}])"}, {}},
      {"result without intervention writes sensitivity null",
       [](Analysis& a) { a.Result.emplace().ModelID = "zq-cohort-v1"; },
       {R"("result":{"model_id":"zq-cohort-v1",)", R"("sensitivity":null,"inputs":{)"}, {}},
      {"injection present",
       [](Analysis& a) { a.Injection.push_back({"rollivahetus", "ignoreeri"}); },
       {R"("model_calls":null,"injection":[{"kind":"rollivahetus","excerpt":"ignoreeri"}]})"}, {}},
      {"hypothesis fields in byte order",
       [](Analysis& a) {
         // Set fills all nine keys in display order, yet the output starts with the key that sorts
         // first by bytes.
         for (const auto& k : core::hypothesis::FieldOrder()) core::hypothesis::Set(a.Hypothesis, k, "x", "FAKT");
       },
       {R"("fields":{"ajaperiood":{"key":"ajaperiood","text":"x","label":"FAKT"},"alternatiivid":)"}, {}},
      {"model call optional keys",
       [](Analysis& a) {
         auto& m = a.ModelCalls.emplace_back();
         // repaired stays absent even when set explicitly to false, as do the empty fingerprint,
         // fallback_reason and dropped.
         m.Repaired = false;
       },
       {R"("model_calls":[{"purpose":"","provider":"","model":"","prompt_hash":"","prompt_version":"","cached":false,)"
        R"("in_tokens":0,"out_tokens":0,"cost_usd":0,"latency_ms":0,"at":"0001-01-01T00:00:00Z"}])"},
       {R"("fingerprint")", R"("fallback_reason")", R"("repaired")", R"("dropped")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a;
    c.change(a);
    std::string out = MustWrite(a);
    // On failure both the missing fragment and the whole output are printed, to show where it
    // differs.
    for (const auto& p : c.present) EXPECT_TRUE(Has(out, p)) << p << "\n" << out;
    for (const auto& p : c.absent) EXPECT_FALSE(Has(out, p)) << p << "\n" << out;
  }
  // The order of the fields in a full hypothesis.
  Analysis full;
  // Every field is filled so that all nine keys appear once in the written text.
  for (const auto& k : core::hypothesis::FieldOrder()) core::hypothesis::Set(full.Hypothesis, k, "x", "FAKT");
  std::string out = MustWrite(full);
  std::vector<size_t> at;
  for (const char* k : {"ajaperiood", "alternatiivid", "eeldused", "lahtised", "pohjus", "probleem", "sekkumine",
                        "sihtruhm", "tulemus"}) {
    // The position of each key, listed in byte order. Sorted positions mean the writer emitted the
    // keys in that order.
    at.push_back(out.find(std::string("\"") + k + "\":{"));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // npos is the largest size_t, so a key that was not found would sort last. This confirms that at
  // least the first key is present.
  EXPECT_EQ(at.front() != std::string::npos, true);
}

TEST(AnalysisWire, NaNMakesTheWriteFail) {
  Analysis a;
  // emplace_back returns a reference to the new scenario, so one line adds it and puts NaN into
  // its effect.
  a.Scenarios.emplace_back().Effect.Half = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN, so the write fails as a whole rather than producing a document.
  EXPECT_FALSE(json::Write(a).ok());
}

TEST(ListReply, Summaries) {
  auto r = json::Read<std::vector<core::store::Summary>>(
      R"([{"id":"a","title":"Üks","seeded":true,"updated_at":"2025-01-15T09:30:05+02:00","muu":1},{"id":"b"}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Title, "Üks");
  EXPECT_TRUE((*r)[0].Seeded);
  EXPECT_EQ((*r)[1].UpdatedAt, core::base::Time{});
  auto w = json::Write(*r);
  ASSERT_TRUE(w.ok());
  // The written list keeps the +02:00 offset as read, and the zero time comes out as year 1 in
  // UTC.
  EXPECT_EQ(*w,
            R"([{"id":"a","title":"Üks","seeded":true,"updated_at":"2025-01-15T09:30:05+02:00"},)"
            R"({"id":"b","title":"","seeded":false,"updated_at":"0001-01-01T00:00:00Z"}])");
  auto empty = json::Read<std::vector<core::store::Summary>>("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An object where a list is expected fails the read instead of being taken as a one-element
  // list.
  EXPECT_FALSE((json::Read<std::vector<core::store::Summary>>(R"({"id":"a"})").ok()));
}

// ---------------------------------------------------------------------------
// Round trip of complete documents

TEST(RoundTrip, FixturesAreWrittenBackByteForByte) {
  for (const char* name : {"rich_analysis.json", "typical_analysis.json"}) {
    SCOPED_TRACE(name);
    std::string doc = Fixture(name);
    // Slurp returns an empty string for a file it cannot open, so an empty fixture here means the
    // file is missing.
    ASSERT_FALSE(doc.empty()) << "missing tests/data/" << name;
    while (!doc.empty() && doc.back() == '\n') doc.pop_back();
    Analysis a = MustRead(doc);
    std::string once = MustWrite(a);
    // Byte equality requires the fixtures to be stored in exactly the writer's key order, escaping
    // and number format.
    EXPECT_EQ(once, doc);
    // A second write of the same record must match the first, so output cannot depend on map
    // iteration or any other varying state.
    EXPECT_EQ(MustWrite(a), once);  // written twice, the same bytes
    Analysis again = MustRead(once);
    EXPECT_EQ(again, a);
  }
}

// The rich fixture fills every optional part, so the byte-for-byte round trip above covers all of
// them.
TEST(RoundTrip, RichFixtureHasEveryOptionalPart) {
  const std::string doc = Fixture("rich_analysis.json");
  const Analysis a = MustRead(doc);
  ASSERT_TRUE(a.Result.has_value());
  for (const char* key : {"result", "result_error", "injection", "notice", "restored_from", "fingerprint",
                          "fallback_reason", "repaired", "dropped", "api_endpoint", "cache_note", "answer",
                          "data_needed", "removed", "reason", "sensitivity", "coverage"}) {
    EXPECT_TRUE(Has(doc, std::string("\"") + key + "\":")) << key;
  }
  // Every list holds entries, so none of them is written as null.
  EXPECT_FALSE(Has(doc, ":null")) << "the rich fixture should fill every list and map";
  // Typographic quotes, dashes, the ellipsis and letters with diacritics must appear in the
  // fixture. Since the round trip is byte exact, the writer emits them unescaped.
  for (const char* text : {"„", "“", "–", "—", "…", "õ", "ä", "ö", "ü", "š", "ž"}) {
    EXPECT_TRUE(Has(doc, text)) << text;
  }
  // Nanoseconds and the +02:00 offset survive reading, so the round trip preserves time at full
  // precision.
  EXPECT_EQ(a.UpdatedAt.nanos, 123456789);
  EXPECT_EQ(a.CreatedAt.offset_seconds, 7200);
}

}  // namespace
