/*
 * Tests the presenter's plain functions case by case: the entry check and counter, list dates and
 * title search, the home and list rows, the analysis view's rows and fitted chart, export names
 * and saving, the two display-text helpers, and the address configuration. Most tests are tables
 * of cases run under SCOPED_TRACE, so a failure names its case. View tests parse analyses from
 * JSON, some from the typical analysis in the source tree's test data. The save test writes into a
 * temporary folder that it removes when it ends.
 */
#include "app/present/present.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "kaalukoda/settings.h"
#include "report/sections/sections.h"

namespace app::present {
namespace {

using core::analysis::Analysis;

// The cases pin where the 15-code-point minimum falls after trimming. Fourteen letters between
// spaces fail, fifteen with inner spaces pass, and ä and õ count once each although each takes two
// bytes in UTF-8.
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
    // None of these cases is over the upper limit, so every refusal shows the too-short message.
    EXPECT_EQ(s.Status, c.send ? "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)"
                               : "Kirjelda ideed vähemalt 15 tähemärgiga.");
  }
}

// Builds n copies of s, used for long entries whose length is counted in code points.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is 2 000 code points of the trimmed text, so outer white space does not count, and a
// refusal names the actual count with its digits grouped.
TEST(Submit, RefusesIdeasLongerThanTheServiceTakes) {
  struct Case {
    const char* name;
    std::string entry;
    bool send;
    std::string status;
  } cases[] = {
      {"2,000 characters", repeat("ä", 2000), true, "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)"},
      {"2,000 characters between spaces", "  " + repeat("õ", 2000) + "\n", true,
       "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)"},
      {"2,001 characters", repeat("a", 2001), false,
       "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki, praegu 2 001."},
      {"12,345 characters", repeat("a", 12345), false,
       "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki, praegu 12 345."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s = Submit(c.entry);
    EXPECT_EQ(s.Send, c.send);
    EXPECT_EQ(s.Status, c.status);
  }
}

// The counter counts down from 2 000 and shows the excess once over it; e.g. 3 234 characters are
// 1 234 over. Eight "äõ" pairs are 16 code points, which leaves 1 984.
TEST(Home, IdeaCounter) {
  struct Case {
    const char* name;
    std::string entry;
    std::string text;
    bool over;
  } cases[] = {
      {"empty", "", "2 000 tähemärki jäänud", false},
      {"outer white space is not counted", "  abc \n", "1 997 tähemärki jäänud", false},
      {"ä and õ count once", repeat("äõ", 8), "1 984 tähemärki jäänud", false},
      {"one left", repeat("a", 1999), "1 tähemärk jäänud", false},
      {"none left", repeat("a", 2000), "0 tähemärki jäänud", false},
      {"one over", repeat("a", 2001), "1 tähemärk üle piiri", true},
      {"many over", repeat("a", 3234), "1 234 tähemärki üle piiri", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter got = IdeaCounter(c.entry);
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.Over, c.over);
  }
}

// Dates follow the offset the caller passes, not the one in the parsed time. 01:00 at +03:00 is
// 22:00 UTC the day before, so offset 0 gives 28.02.2026, while 9999-12-31T23:00Z moved two hours
// east falls in year 10000, which gets no date.
TEST(Home, EntryDate) {
  // at dereferences the parse result, so each literal here must parse.
  auto at = [](const char* rfc3339) { return *core::base::ParseTime(rfc3339); };
  struct Case {
    const char* name;
    core::base::Time t;
    int offset;
    const char* want;
  } cases[] = {
      {"UTC", at("2026-12-16T12:00:00Z"), 0, "16.12.2026"},
      {"late evening in UTC is the next day in Tallinn", at("2026-12-16T22:30:00Z"), 7200, "17.12.2026"},
      {"the record's own offset does not matter", at("2026-03-01T01:00:00+03:00"), 0, "28.02.2026"},
      {"west of UTC", at("2027-01-01T02:00:00Z"), -5 * 3600, "31.12.2026"},
      {"zero time: no date", core::base::Time{}, 7200, ""},
      {"year past 9999", at("9999-12-31T23:00:00Z"), 7200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryDate(c.t, c.offset), c.want);
  }
}

// Matching lower-cases both sides with Unicode case mapping but keeps diacritics, so "muugi"
// misses "müügikeeld". A query must also occur in one piece, so "keeld alla" fails.
TEST(Home, TitleMatches) {
  struct Case {
    const char* title;
    const char* query;
    bool want;
  } cases[] = {
      {"Energiajookide müügikeeld", "", true},
      {"Energiajookide müügikeeld", "   ", true},
      {"Energiajookide müügikeeld", "MÜÜGI", true},
      {"Energiajookide müügikeeld", " jookide ", true},
      {"Õpilaste ÕHTUNE Šokolaad", "õhtune šoko", true},
      {"Žürii töö", "ŽÜRII", true},
      {"Energiajookide müügikeeld", "muugi", false},
      {"Energiajookide müügikeeld", "keeld alla", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " / " + c.query);
    EXPECT_EQ(TitleMatches(c.title, c.query), c.want);
  }
}

// Pins the whole home screen as kind and text per row, then the flags, names and targets that kind
// and text leave open.
TEST(Home, RowsInOrder) {
  std::vector<Row> rows = HomeRows("https://w.example");
  std::vector<std::pair<Kind, std::string>> got;
  for (const Row& r : rows) got.emplace_back(r.Kind, r.Text);
  std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kLabel, "Kaalukoda"},
      {Kind::kLabel, "Testi poliitikaideed enne eelnõu kirjutamist."},
      {Kind::kEntry,
       "Kirjelda ideed, probleemi või kavandatavat muudatust (1–5 lauset). Ära sisesta isikuandmeid."},
      {Kind::kLabel, "2 000 tähemärki jäänud"},
      {Kind::kButton, "Analüüsi ideed"},
      {Kind::kLabel, ""},
      {Kind::kSeparator, ""},
      {Kind::kLabel, "Analüüsid"},
      {Kind::kSearch, "Otsi pealkirja järgi"},
      {Kind::kListBox, "Laadin analüüse…"},
      {Kind::kSeparator, ""},
      {Kind::kButton, "Ava veebirakendus"},
      {Kind::kLabel, "Inimene otsustab. Kaalukoda on otsustamist toetav töövahend."},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(rows[0].Bold);
  EXPECT_FALSE(rows[1].Wrap);
  EXPECT_EQ(rows[2].MinRows, 5);
  EXPECT_EQ(rows[3].Name, "counter");
  EXPECT_TRUE(rows[4].High);
  EXPECT_EQ(rows[4].Align, Align::kCenter);
  EXPECT_EQ(rows[4].Action, Action::kSubmit);
  EXPECT_TRUE(rows[5].Wrap);
  EXPECT_EQ(rows[5].Name, "status");
  EXPECT_TRUE(rows[7].Bold);
  EXPECT_EQ(rows[8].Name, "search");
  EXPECT_FALSE(rows[11].High);
  EXPECT_EQ(rows[11].Action, Action::kOpenURL);
  EXPECT_EQ(rows[11].Target, "https://w.example");
  EXPECT_FALSE(rows[12].Wrap);
}

// A seeded summary with an empty title still gets the "Näidis · " prefix. Every entry row is a
// plain, leading-aligned, unwrapped button, dated in UTC because no offset callback is given.
TEST(List, EntriesAndFailures) {
  using Loaded = ListLoad;
  const core::base::Time noon = *core::base::ParseTime("2026-12-16T12:00:00Z");
  struct Case {
    const char* name;
    Loaded loaded;
    std::vector<std::string> texts;
    Kind kind;
  } cases[] = {
      {"empty list", {}, {"Analüüse veel pole."}, Kind::kLabel},
      {"seeded and plain",
       {{{"a", "Energiajoogid", true, noon}, {"b", "Oma idee", false, noon}, {"c", "", true, noon}}, std::nullopt},
       {"Näidis · Energiajoogid", "Oma idee", "Näidis · "},
       Kind::kButton},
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
      EXPECT_EQ(r.Detail, r.Kind == Kind::kButton ? "16.12.2026" : "");
    }
    EXPECT_EQ(texts, c.texts);
  }
  // An id containing a slash is passed unchanged as Target, and the zero time gives an empty date.
  std::vector<Row> rows = ListRows({{{"id/1", "T", false, {}}}, std::nullopt});
  EXPECT_EQ(rows[0].Action, Action::kOpen);
  EXPECT_EQ(rows[0].Target, "id/1");
  EXPECT_EQ(rows[0].Detail, "");  // no time, no date
  // The date is the local one at the offset the caller gives for that instant.
  rows = ListRows({{{"x", "T", false, *core::base::ParseTime("2026-12-16T22:30:00Z")}}, std::nullopt},
                  [](const core::base::Time&) { return 7200; });
  EXPECT_EQ(rows[0].Detail, "17.12.2026");
}

// A set Error always wins: entries loaded alongside it are not listed, and even an empty error
// text gives the wrapped label and the retry button.
TEST(List, FailureWrapsAndOffersARetry) {
  struct Case {
    const char* name;
    ListLoad loaded;
    std::string text;
  } cases[] = {
      {"the failure's text", {{}, "Viga: API 500 Sisemine viga"}, "Viga: API 500 Sisemine viga"},
      {"entries beside a failure are not listed", {{{"a", "T", false, {}}}, "Viga: ei leitud"}, "Viga: ei leitud"},
      {"an empty text is still a failure", {{}, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows = ListRows(c.loaded);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Kind, Kind::kLabel);
    EXPECT_EQ(rows[0].Text, c.text);
    EXPECT_TRUE(rows[0].Wrap);
    EXPECT_FALSE(rows[0].Bold);
    EXPECT_EQ(rows[1].Kind, Kind::kButton);
    EXPECT_EQ(rows[1].Text, "Proovi uuesti");
    EXPECT_EQ(rows[1].Action, Action::kRetry);
    EXPECT_EQ(rows[1].Name, "retry");
  }
}

// A parse failure is recorded as a test failure and gives an empty Analysis, so the test carries
// on without dereferencing a failed result.
Analysis readAnalysis(std::string_view json) {
  auto a = core::base::json::Read<Analysis>(json);
  EXPECT_TRUE(a.ok()) << a.error().message;
  return a.ok() ? *a : Analysis{};
}

// An empty analysis still gives seven rows: back, an empty bold title, the first section heading,
// export, print, the separator and the web button. Its empty id leaves an empty path segment in
// the web address.
TEST(View, EmptyRecord) {
  std::vector<Row> rows = ViewRows(Analysis{}, "https://w");
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].Kind, Kind::kButton);
  EXPECT_EQ(rows[0].Text, "← Tagasi");
  EXPECT_EQ(rows[0].Action, Action::kBack);
  EXPECT_FALSE(rows[0].High);
  EXPECT_EQ(rows[1].Text, "");
  EXPECT_TRUE(rows[1].Bold);
  EXPECT_FALSE(rows[1].Wrap);
  EXPECT_EQ(rows[2].Text, "1. Hüpotees");
  EXPECT_EQ(rows[3].Text, "Ekspordi…");
  EXPECT_EQ(rows[3].Action, Action::kExport);
  EXPECT_EQ(rows[4].Text, "Prindi…");
  EXPECT_EQ(rows[4].Action, Action::kPrint);
  EXPECT_EQ(rows[5].Kind, Kind::kSeparator);
  EXPECT_EQ(rows[6].Text, "Ava täielik tööala veebis");
  EXPECT_EQ(rows[6].Action, Action::kOpenURL);
  EXPECT_EQ(rows[6].Target, "https://w/analuus//hupotees");
}

// The view's labels are the sections' lines; the headings are bold and the
// reason a projection is missing is named for the screen.
TEST(View, LabelsAreTheSectionLines) {
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"notice, questions, parties and risks",
       R"({"title":"T","notice":"n","questions":[{"text":"q"}],
           "parties":[{"name":"P","kind":"x"}],"risks":[{"text":"r","severity":"s"}]})"},
      {"scenario lines", R"({"indicator":"noored","result":{"scenarios":[
           {"name":"Baas","end":{"year":2030,"low":1200,"central":1234567.4,"high":1400},"diff_pct":0.1}]}})"},
      {"no projection", R"({"indicator":"noored","result_error":"Projektsioon ebaõnnestus."})"},
  };
  // The labels must equal report::Lines of the same document, so the screen and the command-line
  // report show the same lines. The bold labels must be exactly the title and each section
  // heading, and only the missing-projection reason may carry a name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysis a = readAnalysis(c.json);
    const report::Document d = report::Build(a);
    const std::vector<Row> rows = ViewRows(a, "");
    EXPECT_EQ(Labels(rows), report::Lines(d));
    std::vector<std::string> bold, named;
    for (const Row& r : rows) {
      if (r.Kind == Kind::kLabel && r.Bold) bold.push_back(r.Text);
      if (r.Kind == Kind::kLabel && !r.Name.empty()) named.push_back(r.Name + ": " + r.Text);
    }
    std::vector<std::string> want_bold = {d.Title}, want_named;
    for (const report::Section& s : d.Sections) {
      want_bold.push_back(report::Heading(s));
      for (const report::Row& r : s.Rows) {
        if (r.Name == "result_error") want_named.push_back("result_error: " + r.Text);
      }
    }
    EXPECT_EQ(bold, want_bold);
    EXPECT_EQ(named, want_named);
  }
}

// An analysis on sample figures says so right under its title, on the screen
// and so in the printout, which prints these rows.
TEST(View, SampleDataNoticeUnderTheTitle) {
  // Sample-data population metadata puts kSampleDataNotice ahead of the analysis's own notice, on
  // the line right after the title.
  const Analysis a = readAnalysis(R"({"title":"T","notice":"Kontrolli sisendit.",
      "population":{"meta":{"id":"naidis-rahvastik","kind":"näidisandmed"},"points":[{"year":2024,"value":10}]}})");
  const std::vector<Row> rows = ViewRows(a, "");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1].Text, "T");
  EXPECT_EQ(rows[2].Text, "ℹ " + std::string(core::analysis::kSampleDataNotice) + " Kontrolli sisendit.");
}

// The bidirectional controls, each of which would reorder the text shown after it.
const std::string kBidi[] = {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                             "\u2066", "\u2067", "\u2068", "\u2069"};

// Returns each control present in text, so that a failing check lists exactly the controls that
// got through.
std::vector<std::string> BidiIn(std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& c : kBidi)
    if (text.find(c) != std::string_view::npos) found.push_back(c);
  return found;
}

// Declared ahead so the bidi test can load the typical analysis defined further down.
std::string typicalJSON();

// Every user-supplied text of two list entries, a list failure and a whole analysis is filled with
// all nine controls; no resulting row's Text or Detail may keep any of them.
TEST(Display, BidiControlsReorderNothingInTheListOrTheView) {
  std::string hostile;
  for (const std::string& c : kBidi) hostile += "ab" + c + "cd";
  std::vector<Row> rows = ListRows({{{"a", hostile, true, {}}, {"b", hostile, false, {}}}, std::nullopt});
  ListLoad failed;
  failed.Error = hostile;
  for (const Row& r : ListRows(failed)) rows.push_back(r);
  Analysis a = readAnalysis(typicalJSON());
  a.Title = a.Notice = a.Indicator = a.Hypothesis.Statement = hostile;
  for (auto& [k, f] : a.Hypothesis.Fields) f.Text = hostile;
  for (auto& q : a.Questions) q.Text = hostile;
  for (auto& p : a.Parties) p.Name = hostile;
  for (auto& r : a.Risks) r.Text = hostile;
  // Scenario names can only be set when the typical analysis has a result.
  if (a.Result)
    for (auto& s : a.Result->Scenarios) s.Name = hostile;
  for (const Row& r : ViewRows(a, "")) rows.push_back(r);
  ASSERT_GT(rows.size(), 10u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Text);
    EXPECT_EQ(BidiIn(r.Text), std::vector<std::string>{});
    EXPECT_EQ(BidiIn(r.Detail), std::vector<std::string>{});
  }
}

std::string typicalJSON() {
  // KAALUKODA_SOURCE_DIR must expand to a string literal, which is joined at compile time with the
  // relative path. A file that cannot be opened yields empty text.
  std::ifstream in(KAALUKODA_SOURCE_DIR "/tests/data/typical_analysis.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The chart stands after the scenario section, before the parties, and only with a projection.
TEST(View, ChartAfterTheScenarios) {
  // before is the label right above the chart row. after is the label right below it, or empty
  // when the export button follows at once.
  struct Case {
    const char* name;
    std::string json;
    std::string before, after;  // the labels around the chart; empty: no chart
  } cases[] = {
      {"typical analysis", typicalJSON(), std::string(report::kScenarioNote), "4. Osapooled"},
      {"one scenario, nothing after it", R"({"indicator":"noored","result":{"base_year":2025,"scenarios":[
           {"name":"Baas","series":[{"year":2025,"low":1,"central":2,"high":3}],
            "end":{"year":2025,"low":1,"central":2,"high":3}}]}})",
       std::string(report::kScenarioNote), ""},
      {"no projection", R"({"indicator":"noored","result_error":"Projektsioon ebaõnnestus.",
           "parties":[{"name":"P","kind":"x"}]})", "", ""},
      {"no result at all", R"({"title":"T"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysis a = readAnalysis(c.json);
    const std::vector<Row> rows = ViewRows(a, "");
    auto chart = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.Kind == Kind::kChart; });
    const std::optional<report::chart::ProjectionChart> geometry = ViewChart(a);
    // ViewChart and the chart row must agree: geometry exists exactly when a label is expected
    // before the chart.
    EXPECT_EQ(geometry.has_value(), !c.before.empty());
    if (c.before.empty()) {
      EXPECT_EQ(chart, rows.end());
      continue;
    }
    ASSERT_NE(chart, rows.end());
    ASSERT_TRUE(geometry);
    EXPECT_EQ(chart->Name, "chart");
    EXPECT_EQ(chart->Text, geometry->Title);
    EXPECT_EQ(chart->Detail, geometry->Description);
    // The back button is always the first row, so the chart never is, and chart - 1 is a valid
    // row.
    EXPECT_EQ((chart - 1)->Text, c.before);
    if (c.after.empty()) {
      EXPECT_EQ((chart + 1)->Action, Action::kExport);
    } else {
      EXPECT_EQ((chart + 1)->Text, c.after);
    }
  }
}

// Laid out for the window's width, the chart keeps every shape and text inside
// that width, its x labels apart and its texts at their own sizes.
TEST(View, FitChartToTheWidth) {
  const Analysis typical = readAnalysis(typicalJSON());
  // many copies the typical analysis so that thinning the x labels and wrapping the legend names
  // get a harder case.
  Analysis many = typical;
  // Fifteen years and a long scenario name.
  for (auto& s : many.Result->Scenarios) {
    s.Name += " ja veel üks pikk lisand stsenaariumi nimele";
    // Each added year repeats the last point's values, so only the x axis grows.
    auto last = s.Series.back();
    for (int i = 1; i <= 8; ++i) {
      last.Year += 1;
      s.Series.push_back(last);
    }
  }
  // Below kNarrowestChart the width is raised to 240. At or above the chart's own width (720 for
  // the typical analysis) the chart comes back unchanged, so 1000 still lays out at 720.
  struct Case {
    const char* name;
    const Analysis* a;
    double width, want;  // the width asked for and the width laid out
  } cases[] = {
      {"typical at the window's width", &typical, 404, 404},
      {"fifteen years, long names", &many, 404, 404},
      {"narrower than the narrowest", &typical, 100, kNarrowestChart},
      {"own width", &typical, 720, 720},
      {"wider than its own", &typical, 1000, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = report::chart::Projection(*c.a);
    ASSERT_TRUE(whole.ok());
    const report::chart::ProjectionChart f = FitChart(*whole, c.width);
    EXPECT_EQ(f.Width, c.want);
    // From its own width upward, every field of the result must equal the input.
    if (c.width >= whole->Width) {
      EXPECT_EQ(f, *whole);
      continue;
    }
    EXPECT_EQ(f.Title, whole->Title);
    EXPECT_EQ(f.Description, whole->Description);
    // With GT against size - 1, the narrower heading must have at least as many lines as the
    // original.
    EXPECT_GT(f.Heading.size(), whole->Heading.size() - 1);
    const double bottom = f.Plot.Y + f.Plot.Height;
    EXPECT_LE(f.Plot.X + f.Plot.Width, f.Width);
    for (const auto& s : f.Scenarios) {
      for (const auto& p : s.Band) {
        // Points may sit on the plot's edges; the 0.001 slack absorbs rounding from rescaling the
        // coordinates.
        EXPECT_GE(p.X, f.Plot.X - 0.001);
        EXPECT_LE(p.X, f.Plot.X + f.Plot.Width + 0.001);
        EXPECT_GE(p.Y, f.Plot.Y - 0.001);
        EXPECT_LE(p.Y, bottom + 0.001);
      }
    }
    // Shown x labels at least five characters apart (a year and a space).
    double previous = -1e9;
    for (const auto& t : f.X.Ticks) {
      if (t.Label.empty()) continue;
      EXPECT_GE(t.LabelAt.X - previous, 5 * 7.0) << t.Label;
      previous = t.LabelAt.X;
      EXPECT_GT(t.LabelAt.Y, bottom);
    }
    // Thinning keeps every step-th label starting at index 0, so the first label always stays.
    EXPECT_FALSE(f.X.Ticks.front().Label.empty());
    // Every y label stands 8 units left of the new plot's left edge.
    for (const auto& t : f.Y.Ticks) EXPECT_EQ(t.LabelAt.X, f.Plot.X - 8);
    ASSERT_EQ(f.Legend.size(), whole->Legend.size());
    for (const auto& e : f.Legend) {
      EXPECT_GT(e.Swatch.Y, bottom);
      // Values are placed at the width less the 16-unit margin.
      EXPECT_EQ(e.ValueAt.X, f.Width - 16);
      // Each wrapped legend line, at 7 units per character, must end inside the width.
      for (const auto& l : e.Lines) EXPECT_LE(e.TextAt.X + 7.0 * double(l.size() > 0 ? core::base::text::CountChars(l) : 0), f.Width);
    }
    // The chart's height must reach past the last legend line.
    EXPECT_GT(f.Height, f.Legend.back().TextAt.Y);
  }
}

// The cases cover Estonian letter folding, punctuation runs turned into single dashes with none at
// the ends, paths losing their slashes and dots, the "analuus" fallback, one 70-character word cut
// to 60, and a long title ending at its last whole word within 60.
TEST(Export, FileName) {
  struct Case {
    std::string title;
    const char* want;
  } cases[] = {
      {"Energiajookide müügikeeld alaealistele", "energiajookide-muugikeeld-alaealistele.html"},
      {"ÕUNAD, Šokolaad & Žürii!", "ounad-sokolaad-zurii.html"},
      {"../../etc/passwd", "etc-passwd.html"},
      {"  <script>  ", "script.html"},
      {"", "analuus.html"},
      {"«»—", "analuus.html"},
      {std::string(70, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.html"},
      {"Kiivrikohustus elektritõukerataste kasutajatele alla 16 aasta kõigis maakondades",
       "kiivrikohustus-elektritoukerataste-kasutajatele-alla-16.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ExportFileName(c.title), c.want);
  }
}

// A typed known extension wins over the filter. An unknown one such as ".v2" keeps its dot and
// gets the filter's extension after it, a trailing dot is reused, and a dot in a folder name does
// not count as an extension.
TEST(Export, FileAndFormatFromTheDialog) {
  using report::document::Format;
  struct Case {
    const char* name;
    std::string path, filter;
    std::optional<ExportTarget> want;
  } cases[] = {
      {"cancelled", "", "HTML-dokument (*.html)", std::nullopt},
      {"extension added for the filter", "/d/aruanne", "CSV-tabel (*.csv)", ExportTarget{"/d/aruanne.csv", Format::kCsv}},
      {"workbook", "/d/aruanne", "Exceli töövihik (*.xlsx)", ExportTarget{"/d/aruanne.xlsx", Format::kXlsx}},
      {"markdown", "/d/aruanne", "Markdown (*.md)", ExportTarget{"/d/aruanne.md", Format::kMarkdown}},
      {"matching extension kept", "/d/a.html", "HTML-dokument (*.html)", ExportTarget{"/d/a.html", Format::kHtml}},
      {"typed extension wins over the filter", "/d/a.xlsx", "HTML-dokument (*.html)", ExportTarget{"/d/a.xlsx", Format::kXlsx}},
      {"any case", "/d/A.CSV", "Markdown (*.md)", ExportTarget{"/d/A.CSV", Format::kCsv}},
      {"htm and markdown", "/d/a.htm", "CSV-tabel (*.csv)", ExportTarget{"/d/a.htm", Format::kHtml}},
      {"long markdown ending", "/d/a.markdown", "CSV-tabel (*.csv)", ExportTarget{"/d/a.markdown", Format::kMarkdown}},
      {"other extension gets the filter's", "/d/a.v2", "Markdown (*.md)", ExportTarget{"/d/a.v2.md", Format::kMarkdown}},
      {"trailing dot", "/d/a.", "CSV-tabel (*.csv)", ExportTarget{"/d/a.csv", Format::kCsv}},
      {"a dot in the folder only", "/d.csv/a", "Markdown (*.md)", ExportTarget{"/d.csv/a.md", Format::kMarkdown}},
      {"unknown filter is HTML", "/d/a", "Kõik failid (*)", ExportTarget{"/d/a.html", Format::kHtml}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportTo(c.path, c.filter), c.want);
  }
}

// Only names with a known extension follow the filter; names with no extension or an unknown one
// stay as typed, and an empty name stays empty.
TEST(Export, NameFollowsTheFilter) {
  struct Case {
    const char* name;
    const char* filter;
    const char* want;
  } cases[] = {
      {"analuus.html", "CSV-tabel (*.csv)", "analuus.csv"},
      {"analuus.csv", "Exceli töövihik (*.xlsx)", "analuus.xlsx"},
      {"/d/A.HTM", "Markdown (*.md)", "/d/A.md"},
      {"analuus", "CSV-tabel (*.csv)", "analuus"},
      {"analuus.v2", "CSV-tabel (*.csv)", "analuus.v2"},
      {"/d.csv/analuus", "Markdown (*.md)", "/d.csv/analuus"},
      {"", "CSV-tabel (*.csv)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportNameForFilter(c.name, c.filter), c.want);
  }
}

// A folder of its own under the test's temporary directory, removed at the end.
struct TempDir {
  std::string path;
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so on success tmpl holds the new
  // folder's name; on failure path stays empty, which the test asserts against.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/present-test-XXXXXX";
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  // The folder and everything in it are removed through the shell; an empty path removes nothing.
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

// A save into the folder must write an HTML file and return a status naming only the file. A save
// into a missing subfolder must fail with an error text that starts with the path in Estonian
// quotes.
TEST(Export, SavesOrSaysWhy) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Analysis a = readAnalysis(typicalJSON());
  auto done = Export(a, {dir.path + "/analuus.html", report::document::Format::kHtml});
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, "Salvestatud: analuus.html");
  std::ifstream in(dir.path + "/analuus.html");
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(first.starts_with("<!DOCTYPE")) << first;

  const std::string missing = dir.path + "/pole/analuus.csv";
  auto failed = Export(a, {missing, report::document::Format::kCsv});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("Viga: faili „" + missing + "“ ei saa salvestada"))
      << failed.error().message;
}

// Only a space between a digit and a group of exactly three digits becomes a no-break space. "7
// 12" and "2029 2030" keep their spaces, since what follows the space is not a three-digit group.
TEST(Display, KeepNumbersWhole) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Baas — 2030: 1 234 567 (vahemik 1 200–1 400)", "Baas — 2030: 1\u00a0234\u00a0567 (vahemik 1\u00a0200–1\u00a0400)"},
      {"2 000 tähemärki jäänud", "2\u00a0000 tähemärki jäänud"},
      {"vahemik 14 473–31 364", "vahemik 14\u00a0473–31\u00a0364"},
      {"1. Kes?", "1. Kes?"},
      {"vanuses 7 12", "vanuses 7 12"},          // not a group of three
      {"aastad 2029 2030", "aastad 2029 2030"},  // four digits after the space
      {"12 345", "12\u00a0345"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeepNumbersWhole(c.text), c.want);
  }
}

// Breaks go between the characters of each run longer than longest, counted in code points, with
// none after the last one. Any white space, a no-break space or a newline included, ends a run.
TEST(Display, BreakLongWords) {
  struct Case {
    const char* name;
    std::string text;
    size_t longest;
    std::string want;
  } cases[] = {
      {"words up to the longest unchanged", "Viga: ühendus katkes", 7, "Viga: ühendus katkes"},
      {"a long word gets a break after every character", "ab http://xyz", 4,
       "ab h\u200bt\u200bt\u200bp\u200b:\u200b/\u200b/\u200bx\u200by\u200bz"},
      {"counted in characters, not bytes", "ääää õõõõõ", 4, "ääää õ\u200bõ\u200bõ\u200bõ\u200bõ"},
      {"other white space ends a word", "abcde\u00a0ab\nab", 4, "a\u200bb\u200bc\u200bd\u200be\u00a0ab\nab"},
      {"empty", "", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BreakLongWords(c.text, c.longest), c.want);
  }
}

// Every label in the view is either bold or wrapped, never both and never neither. Every button is
// centred and of normal importance, and the web address escapes the slash and the space in the id.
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
}

// The id is percent-escaped as one path segment. Characters such as ":@$&+=~._-" stay, while "/",
// space, ";", ",", "?", "%" and non-ASCII bytes are escaped, ä as its two UTF-8 bytes.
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

// Only the first marker is rewritten. The client base loses every trailing slash, while webFor
// keeps the slash after a rewritten host and falls back to the default web address for an empty
// base.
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

// An empty environment value counts as unset, but a stored empty string is returned as it is
// instead of the fallback.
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
