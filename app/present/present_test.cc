#include "app/present/present.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "kaalukoda/settings.h"

namespace app::present {
namespace {

using core::analysis::Analysis;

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
    EXPECT_EQ(num(c.x), c.want);
  }
}

TEST(Submit, CountsCodePointsAfterTrimming) {
  struct Case {
    const char* name;
    std::string entry;
    bool send;
    std::string idea;
  } cases[] = {
      {"fourteen between spaces", "  abcdefghijklmn \n\t", false, ""},
      {"fifteen with inner spaces", " abc def ghi jkl ", true, "abc def ghi jkl"},
      {"ä and õ count once", "ääääääõõõõõõõõõ", true, "ääääääõõõõõõõõõ"},
      {"fourteen with ä and õ", "äääääääõõõõõõõ", false, ""},
      {"only white space", " \u00a0\u2003\n ", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s = Submit(c.entry);
    EXPECT_EQ(s.Send, c.send);
    EXPECT_EQ(s.Idea, c.idea);
    EXPECT_EQ(s.Status, c.send ? "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)"
                               : "Kirjelda ideed vähemalt 15 tähemärgiga.");
  }
}

TEST(Home, RowsInOrder) {
  std::vector<Row> rows = HomeRows("https://w.example");
  std::vector<std::pair<Kind, std::string>> got;
  for (const Row& r : rows) got.emplace_back(r.Kind, r.Text);
  std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kLabel, "Kaalukoda"},
      {Kind::kLabel, "Testi poliitikaideed enne eelnõu kirjutamist."},
      {Kind::kEntry,
       "Kirjelda ideed, probleemi või kavandatavat muudatust (1–5 lauset). Ära sisesta isikuandmeid."},
      {Kind::kButton, "Analüüsi ideed"},
      {Kind::kLabel, ""},
      {Kind::kSeparator, ""},
      {Kind::kLabel, "Analüüsid"},
      {Kind::kListBox, "Laadin analüüse…"},
      {Kind::kSeparator, ""},
      {Kind::kButton, "Ava veebirakendus"},
      {Kind::kLabel, "Inimene otsustab. Kaalukoda on otsustamist toetav töövahend."},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(rows[0].Bold);
  EXPECT_FALSE(rows[1].Wrap);
  EXPECT_EQ(rows[2].MinRows, 5);
  EXPECT_TRUE(rows[3].High);
  EXPECT_EQ(rows[3].Align, Align::kCenter);
  EXPECT_EQ(rows[3].Action, Action::kSubmit);
  EXPECT_TRUE(rows[4].Wrap);
  EXPECT_EQ(rows[4].Name, "status");
  EXPECT_TRUE(rows[6].Bold);
  EXPECT_FALSE(rows[9].High);
  EXPECT_EQ(rows[9].Action, Action::kOpenURL);
  EXPECT_EQ(rows[9].Target, "https://w.example");
  EXPECT_FALSE(rows[10].Wrap);
}

client::Failure apiFailure(int status, std::string title, std::string detail) {
  client::Error e{status, std::move(title), std::move(detail)};
  return client::Failure{client::Kind::kAPI, client::Message(e), e, client::Cause::kNone};
}

TEST(List, EntriesAndFailures) {
  using Loaded = client::Fetched<std::vector<core::store::Summary>>;
  struct Case {
    const char* name;
    Loaded loaded;
    std::vector<std::string> texts;
    Kind kind;
  } cases[] = {
      {"empty list", {}, {"Analüüse veel pole."}, Kind::kLabel},
      {"seeded and plain",
       {{{"a", "Energiajoogid", true, {}}, {"b", "Oma idee", false, {}}, {"c", "", true, {}}}, {}},
       {"Näidis · Energiajoogid", "Oma idee", "Näidis · "},
       Kind::kButton},
      {"429 with detail", {{}, apiFailure(429, "Too Many", "Liiga palju päringuid, oota minut.")},
       {"Liiga palju päringuid, oota minut."}, Kind::kLabel},
      {"429 without detail", {{}, apiFailure(429, "Too Many Requests", "")}, {"API 429 Too Many Requests"},
       Kind::kLabel},
      {"500 with title", {{}, apiFailure(500, "Sisemine viga", "")}, {"Viga: API 500 Sisemine viga"}, Kind::kLabel},
      {"500 not JSON", {{}, apiFailure(500, "", "")}, {"Viga: API 500 "}, Kind::kLabel},
      {"404", {{}, client::ErrNotFound}, {"Viga: ei leitud"}, Kind::kLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows = ListRows(c.loaded);
    std::vector<std::string> texts;
    for (const Row& r : rows) {
      texts.push_back(r.Text);
      EXPECT_EQ(r.Kind, c.kind);
      EXPECT_FALSE(r.Wrap);
      EXPECT_FALSE(r.Bold);
      EXPECT_EQ(r.Align, Align::kLeading);
    }
    EXPECT_EQ(texts, c.texts);
  }
  std::vector<Row> rows = ListRows({{{"id/1", "T", false, {}}}, {}});
  EXPECT_EQ(rows[0].Action, Action::kOpen);
  EXPECT_EQ(rows[0].Target, "id/1");
}

Analysis readAnalysis(std::string_view json) {
  auto a = core::base::json::Read<Analysis>(json);
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : Analysis{};
}

TEST(View, EmptyRecord) {
  std::vector<Row> rows = ViewRows(Analysis{}, "https://w");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Kind, Kind::kButton);
  EXPECT_EQ(rows[0].Text, "← Tagasi");
  EXPECT_EQ(rows[0].Action, Action::kBack);
  EXPECT_FALSE(rows[0].High);
  EXPECT_EQ(rows[1].Text, "");
  EXPECT_TRUE(rows[1].Bold);
  EXPECT_FALSE(rows[1].Wrap);
  EXPECT_EQ(rows[2].Text, "1. Hüpotees");
  EXPECT_EQ(rows[3].Kind, Kind::kSeparator);
  EXPECT_EQ(rows[4].Text, "Ava täielik tööala veebis");
  EXPECT_EQ(rows[4].Action, Action::kOpenURL);
  EXPECT_EQ(rows[4].Target, "https://w/analuus//hupotees");
}

TEST(View, Sections) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> labels;
  } cases[] = {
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
      {"every party removed leaves the header alone",
       R"({"parties":[{"name":"A","kind":"rakendaja","removed":true}],"risks":[{"text":"Piiriülene ost","severity":"kõrge"}]})",
       {"", "1. Hüpotees", "4. Osapooled", "5. Riskid", "• Piiriülene ost (kõrge)"}},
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
    EXPECT_EQ(Labels(ViewRows(readAnalysis(c.json), "")), c.labels);
  }
}

TEST(View, StylesAndWebAddress) {
  Analysis a = readAnalysis(
      R"({"id":"a/b c","title":"T","notice":"n","questions":[{"text":"q"}],
          "parties":[{"name":"P","kind":"x"}],"risks":[{"text":"r","severity":"s"}]})");
  std::vector<Row> rows = ViewRows(a, "https://w.example");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Text);
    if (r.Kind == Kind::kLabel) {
      EXPECT_EQ(r.Align, Align::kLeading);
      EXPECT_NE(r.Bold, r.Wrap);
    } else if (r.Kind == Kind::kButton) {
      EXPECT_EQ(r.Align, Align::kCenter);
      EXPECT_FALSE(r.High);
    }
  }
  EXPECT_EQ(rows.back().Target, "https://w.example/analuus/a%2Fb%20c/hupotees");
  EXPECT_EQ(rows[rows.size() - 2].Kind, Kind::kSeparator);
  // An unknown party kind is shown as stored.
  EXPECT_EQ(Labels(rows)[6], "• P (x)");
}

TEST(View, EscapedID) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"a/b c", "W/analuus/a%2Fb%20c/hupotees"},
      {"x:y@z$&+=~._-", "W/analuus/x:y@z$&+=~._-/hupotees"},
      {"ä;,?%", "W/analuus/%C3%A4%3B%2C%3F%25/hupotees"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(AnalysisURL("W", c.id), c.want);
  }
}

TEST(Config, WebAddressAndBase) {
  const std::string label(kaalukoda::kHostLabel);
  const std::string api = std::string(kaalukoda::kDefaultAPIURL);
  const std::string web = std::string(kaalukoda::kDefaultWebURL);
  struct Case {
    const char* name;
    std::string base, client, web;
  } cases[] = {
      {"default API address", api, api, web},
      {"marker and trailing slash", "https://" + label + ".api.example.org/", "https://" + label + ".api.example.org",
       "https://" + label + ".example.org/"},
      {"only the first marker", "http://" + label + ".api.x/://" + label + ".api.", "http://" + label + ".api.x/://" +
       label + ".api.", "http://" + label + ".x/://" + label + ".api."},
      {"local service with slashes", "http://127.0.0.1:8080///", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"empty base", "", "", web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientBase(c.base), c.client);
    EXPECT_EQ(webFor(c.base), c.web);
  }
}

TEST(Config, ResolveBase) {
  struct Case {
    const char* name;
    std::string env;
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {
      {"environment wins", "http://env", "http://pref", "http://env"},
      {"empty environment is unset", "", "http://pref", "http://pref"},
      {"stored empty text taken unchanged", "", "", ""},
      {"nothing stored", "", std::nullopt, "https://default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveBase(c.env, c.stored, "https://default"), c.want);
  }
}

}  // namespace
}  // namespace app::present
