/*
 * Tests Num and the report builder on analyses parsed from JSON. readAnalysis turns a JSON string
 * into an Analysis; a parse failure counts as a test failure, and the case goes on with a default
 * Analysis. Lines(Build(...)) is compared as a whole against an expected list of lines for each
 * section rule. One last test checks the built records field by field, since renderers read those
 * parts directly.
 */
#include "report/sections/sections.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace report {
namespace {

using core::analysis::Analysis;

Analysis readAnalysis(std::string_view json) {
  auto a = core::base::json::Read<Analysis>(json);
  EXPECT_TRUE(a.ok()) << a.error().message;
  // Returning a default Analysis lets the later expectations run and show their own mismatches
  // instead of stopping the test.
  return a.ok() ? *a : Analysis{};
}

// 2.5 → "2" and 3.5 → "4" show ties going to the even neighbour. 999.5 rounds up to 1000 and only
// then gains its group space. 1e21 checks that a large value prints all its digits, not an
// exponent.
TEST(Num, RoundsHalfToEvenAndGroupsByThree) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},          {999, "999"},          {1000, "1 000"},        {1234567, "1 234 567"},
      {1234567.4, "1 234 567"}, {2.5, "2"},     {3.5, "4"},             {-2.5, "-2"},
      {999.5, "1 000"},  {-0.4, "-0"},          {-1234.6, "-1235"},     {-1234567, "-1234567"},
      {100000, "100 000"}, {1e21, "1 000 000 000 000 000 000 000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(Num(c.x), c.want);
  }
}

// "{}" gives an empty title line and the hypothesis heading. A result with no scenarios and no
// indicator adds no scenarios section, so the numbers jump from 1 to 4. When every party is
// removed, the "Osapooled" heading stands alone.
TEST(Lines, SectionsInOrder) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty record: the title and the hypothesis heading", "{}", {"", "1. Hüpotees"}},
      {"notice of spaces is shown untrimmed", R"({"title":"T","notice":"  "})", {"T", "ℹ   ", "1. Hüpotees"}},
      {"fields in fixed order, trimmed, blanks and unknown keys left out",
       R"({"title":"T","hypothesis":{"fields":{
           "tulemus":{"key":"tulemus","text":"  Vähem noori tarbib  "},
           "probleem":{"key":"probleem","text":"Noored tarbivad"},
           "sihtruhm":{"key":"sihtruhm","text":" \n "},
           "muu":{"key":"muu","text":"ei näidata"}}}})",
       {"T", "1. Hüpotees", "Probleem ja sümptomid: Noored tarbivad", "Soovitud tulemus ja mõõdik: Vähem noori tarbib"}},
      {"questions numbered from one", R"({"questions":[{"text":"Kes?"},{"text":"Millal?"}]})",
       {"", "1. Hüpotees", "2. Täpsustavad küsimused", "1. Kes?", "2. Millal?"}},
      {"result without scenarios leaves a gap before parties",
       R"({"result":{"scenarios":[]},"parties":[{"name":"Koolid","kind":"rakendaja"}]})",
       {"", "1. Hüpotees", "4. Osapooled", "• Koolid (Rakendaja)"}},
      {"no projection: the reason under the heading",
       R"({"indicator":"noored","result_error":"Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.",
           "parties":[{"name":"Koolid","kind":"rakendaja"}]})",
       {"", "1. Hüpotees", "3. Stsenaariumid (noored)",
        "Sihtrühma andmed puuduvad: kvantitatiivset hinnangut ei saa koostada.", "4. Osapooled",
        "• Koolid (Rakendaja)"}},
      {"no projection, no reason, but an indicator", R"({"indicator":"noored","result":{"scenarios":[]}})",
       {"", "1. Hüpotees", "3. Stsenaariumid (noored)", "Kvantitatiivset hinnangut pole koostatud."}},
      {"no projection, no reason, but scenarios", R"({"scenarios":[{"id":"baas"}]})",
       {"", "1. Hüpotees", "3. Stsenaariumid", "Kvantitatiivset hinnangut pole koostatud."}},
      {"a reason without an indicator", R"({"result_error":"Projektsioon ebaõnnestus."})",
       {"", "1. Hüpotees", "3. Stsenaariumid", "Projektsioon ebaõnnestus."}},
      {"every party removed leaves the header alone",
       R"({"parties":[{"name":"A","kind":"rakendaja","removed":true}],"risks":[{"text":"Piiriülene ost","severity":"kõrge"}]})",
       {"", "1. Hüpotees", "4. Osapooled", "5. Riskid", "• Piiriülene ost (kõrge)"}},
      {"an unknown party kind is shown as stored", R"({"parties":[{"name":"P","kind":"x"}]})",
       {"", "1. Hüpotees", "4. Osapooled", "• P (x)"}},
      {"scenario lines with and without the change",
       R"({"indicator":"noored","result":{"scenarios":[
           {"name":"Baas","end":{"year":2030,"low":1200,"central":1234567.4,"high":1400},"diff_pct":0},
           {"name":"Keeld","end":{"year":2030,"low":1,"central":2,"high":3},"diff_pct":0.0004},
           {"name":"Kampaania","end":{"year":2031,"low":-1234.6,"central":-0.4,"high":3},"diff_pct":-0.123}]}})",
       {"", "1. Hüpotees", "3. Stsenaariumid (noored)", "Baas — 2030: 1 234 567 (vahemik 1 200–1 400)",
        "Keeld — 2030: 2 (vahemik 1–3) · +0.0% vs baas", "Kampaania — 2031: -0 (vahemik -1235–3) · -12.3% vs baas",
        "Arvud arvutab deterministlik mudel; eeldusi saad muuta veebirakenduses."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vector is compared, so a missing, extra or reordered line fails the case.
    EXPECT_EQ(Lines(Build(readAnalysis(c.json))), c.lines);
  }
}

// The records keep the parts of each line apart for renderers that lay them out themselves.
TEST(Build, RecordsKeepTheirParts) {
  // One field, one projected scenario and one party give exactly three sections: hypothesis,
  // scenarios and parties.
  Analysis a = readAnalysis(
      R"({"id":"x1","title":"T","indicator":"noored",
          "hypothesis":{"fields":{"probleem":{"key":"probleem","text":"Noored tarbivad"}}},
          "result":{"scenarios":[{"id":"keeld","name":"Keeld","end":{"year":2030,"low":1,"central":2,"high":3},
                                  "diff_pct":-0.5}]},
          "parties":[{"id":"p1","name":"Koolid","kind":"rakendaja"}]})");
  Document d = Build(a);
  EXPECT_EQ(d.ID, "x1");
  // ASSERT stops the test here, so the indexing below never reads past the end of Sections.
  ASSERT_EQ(d.Sections.size(), 3u);
  EXPECT_EQ(d.Sections[0].Key, "hupotees");
  // Row's members in aggregate order are Kind, Key, Label, Text, Note, Numbers and Name; a field
  // row carries its key and uses the field's title as its Label.
  EXPECT_EQ(d.Sections[0].Rows[0], (Row{RowKind::kField, "probleem", "Probleem ja sümptomid", "Noored tarbivad", "", {}, ""}));
  const Section& s = d.Sections[1];
  EXPECT_EQ(s.Key, "stsenaariumid");
  // Number is 3 although this is the second section in the vector, because numbers are fixed per
  // key.
  EXPECT_EQ(s.Number, 3);
  EXPECT_EQ(s.Title, "Stsenaariumid (noored)");
  ASSERT_EQ(s.Rows.size(), 2u);
  EXPECT_EQ(s.Rows[0].Kind, RowKind::kScenario);
  EXPECT_EQ(s.Rows[0].Key, "keeld");
  EXPECT_EQ(s.Rows[0].Label, "Keeld");
  // The defaulted == compares the doubles exactly.
  EXPECT_EQ(s.Rows[0].Numbers, (Figures{2030, 1, 2, 3, -0.5}));
  EXPECT_EQ(s.Rows[1], (Row{RowKind::kText, "", "", std::string(kScenarioNote), "", {}, ""}));
  // A party row has an empty Label and the kind's title in Note.
  EXPECT_EQ(d.Sections[2].Rows[0], (Row{RowKind::kBullet, "p1", "", "Koolid", "Rakendaja", {}, ""}));
}

}  // namespace
}  // namespace report
