/*
 * Drives the workspace service through Handle with requests built by a fixture that holds a seeded
 * store and a fixed clock. It checks each reply's status, ETag, body and problem detail against
 * documents rebuilt locally with the core analysis functions. The version number from
 * CurrentVersion is the shared check: a refused request must leave it as it was, and an accepted
 * change that alters the analysis must raise it by one. Other tests write an older schema directly
 * with SQLite and reopen it, and some feed ParseArgs and OwnHosts. Each test builds its own
 * in-memory or temporary-file store, so no state passes between tests.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "server/rules/samples.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/store/sqlite.h"
#include "server/service/workspace.h"

namespace server {
namespace {

using core::analysis::Analysis;
namespace json = core::base::json;

// Id of the sample analysis that most tests read and change; Sample and Fixture::Current look it
// up by it.
constexpr std::string_view kID = "naidis-energiajoogid";
// The clock every fixture installs, so documents built in a test carry the same stamps as the ones
// the service writes.
const core::base::Time kNow = core::base::FromUnix(1777593600);  // 2026-05-01

// The folder name carries the process id, so concurrent runs of the binary do not share files;
// remove_all first clears what an earlier run with the same id left behind.
std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("kaalukoda-workspace-test-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Returns a copy of the sample whose ID is kID, or an empty Analysis if no sample matches; a test
// may change the copy freely.
Analysis Sample() {
  auto all = Samples();
  for (auto& a : all.value()) {
    if (a.ID == kID) return a;
  }
  return {};
}

// Serialises the way the service's replies do, so expected and actual bodies can be compared as
// plain strings.
std::string Doc(const Analysis& a) { return json::Write(a).value(); }

// Returns the first header whose name matches exactly (case-sensitive), or "" when there is none.
std::string Header(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// A service on 127.0.0.1:8787 holding the samples, with a fixed clock.
struct Fixture {
  // Tests also reach into the service's store and now members directly.
  std::unique_ptr<Service> s;
  // SeedIfEmpty fills the store with the samples, so kID starts at version 1. Replacing now makes
  // every stamp the service writes equal to kNow.
  explicit Fixture(std::string path = ":memory:", Options o = {}) {
    s = NewService(std::move(OpenStore(path).value()), o);
    SeedIfEmpty(*s->store).value();
    s->now = [] { return kNow; };
  }
  // Defaults form a request the service accepts: local remote, JSON content type and a host equal
  // to the listening address. An empty if_match adds no precondition, as the writes without one in
  // these tests show. Tests override host, origin or content type to probe refusals.
  Request Req(std::string method, std::string path, std::string body = "", std::string if_match = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.remote = "127.0.0.1";
    r.actor = "mari";
    r.host = "127.0.0.1:8787";
    r.content_type = "application/json";
    r.if_match = std::move(if_match);
    return r;
  }
  Reply Do(std::string method, std::string path, std::string body = "", std::string if_match = "") {
    return Handle(*s, Req(std::move(method), std::move(path), std::move(body), std::move(if_match)));
  }
  // Gives 0 when the analysis has no saved state, for example after a delete.
  std::int64_t Current(std::string_view id = kID) { return CurrentVersion(*s, id).value().value_or(0); }
};

// Path of the sample's resource; sub-resources append /answers, /restore and /versions.
const std::string kItem = "/v1/analyses/" + std::string(kID);

// The seeded state is version 1. One answer makes it version 2. The reply body must equal the
// sample answered locally with the same clock, and a later GET must return the same body and tag,
// so the reply shows the stored state.
TEST(Workspace, AnswerChangesWhatAnswerQuestionChanges) {
  Fixture f;
  Reply got = f.Do("GET", kItem);
  EXPECT_EQ(Header(got, "ETag"), "\"1\"");
  Reply r = f.Do("POST", kItem + "/answers", R"({"question_id":"k2","answer":"Suhkur ja kofeiin harjutavad tarbima."})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "ETag"), "\"2\"");
  Analysis want = Sample();
  ASSERT_TRUE(core::analysis::AnswerQuestion(want, "k2", "Suhkur ja kofeiin harjutavad tarbima.", kNow));
  EXPECT_EQ(r.body, Doc(want));
  Reply after = f.Do("GET", kItem);
  EXPECT_EQ(after.body, r.body);
  EXPECT_EQ(Header(after, "ETag"), "\"2\"");
}

// One PATCH touches a hypothesis field, an assumption, the horizon and a scenario's name and
// effect. The expected document sets each of these with the user label and is then recomputed. All
// of it must land as a single new state, version 2.
TEST(Workspace, EditChangesWhatTheUserChangedAndRecomputes) {
  Fixture f;
  Reply r = f.Do("PATCH", kItem, R"({
      "fields": {"sihtruhm": "Noored 13–17"},
      "prevalence": {"value": 0.3},
      "horizon": 8,
      "scenarios": {"sekkumine": {"effect": {"value": 0.5, "half": 0.1}, "name": "Täielik müügikeeld"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "ETag"), "\"2\"");

  Analysis want = Sample();
  core::hypothesis::Set(want.Hypothesis, core::hypothesis::FieldKey("sihtruhm"), "Noored 13–17",
                        core::provenance::Label("KASUTAJA"));
  want.Prevalence.Value = 0.3;
  want.Prevalence.Label = core::provenance::Label("KASUTAJA");
  want.Horizon = 8;
  core::scenario::Scenario* sc = core::analysis::Scenario(want, "sekkumine");
  sc->Name = "Täielik müügikeeld";
  sc->TextLabel = core::provenance::Label("KASUTAJA");
  sc->Effect.Value = 0.5;
  sc->Effect.Half = 0.1;
  sc->Effect.Label = core::provenance::Label("KASUTAJA");
  core::analysis::Recompute(want, kNow);
  EXPECT_EQ(r.body, Doc(want));

  // Versions lists states newest first, so list[0] is the edit. Its change text joins one entry
  // per touched part with "; ", in the order fields, assumptions, horizon, scenario name, scenario
  // effect.
  auto list = Versions(*f.s, kID).value().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Change,
            "Muudetud väli: " + core::hypothesis::Title(core::hypothesis::FieldKey("sihtruhm")) +
                "; Muudetud eeldus: Regulaarsete tarbijate osakaal; Muudetud ajahorisont: 8 aastat; "
                "Muudetud stsenaariumi nimi: Täielik müügikeeld; Muudetud eeldus: Keelu mõju tarbimisele");
  // The same values again change nothing and save no state.
  Reply same = f.Do("PATCH", kItem, R"({"prevalence": {"value": 0.3}, "horizon": 8})");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(Header(same, "ETag"), "\"2\"");
  EXPECT_EQ(f.Current(), 2);
}

// The workspace's pages quote where a value came from; a JSON body cannot.
TEST(Workspace, APatchCanReplaceAnAssumptionsBasis) {
  // ApplyPatch is called directly because ParsePatch refuses a basis key. The value stays the
  // same, yet a new basis still counts as a change and sets the user label.
  Analysis a = Sample();
  Patch p;
  p.Prevalence.Value = a.Prevalence.Value;
  p.Prevalence.Basis = "Vastus küsimusele k2: „Umbes 30% noortest“";
  auto change = ApplyPatch(a, p, kNow);
  ASSERT_TRUE(change.ok()) << change.error().message;
  EXPECT_EQ(*change, "Muudetud eeldus: Regulaarsete tarbijate osakaal");
  EXPECT_EQ(a.Prevalence.Basis, "Vastus küsimusele k2: „Umbes 30% noortest“");
  EXPECT_EQ(a.Prevalence.Label, "KASUTAJA");
  EXPECT_FALSE(ParsePatch(R"({"prevalence": {"basis": "x"}})").ok());
}

// −0 is stored as 0, so that no text or table shows "−0"; a subnormal number
// is refused like a value out of range and stores nothing.
TEST(Workspace, ZeroIsStoredWithoutItsSignAndSubnormalsAreRefused) {
  // Minus zero is sent in three spellings, including -0e5. The reply text must contain no ":-0"
  // before "," or "}", and the re-read document must hold +0 in all three places.
  Fixture f;
  Reply r = f.Do("PATCH", kItem, R"({"prevalence": {"value": -0, "half": -0.0},
      "scenarios": {"sekkumine": {"compliance": {"value": -0e5}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* negative : {":-0,", ":-0}"}) EXPECT_EQ(r.body.find(negative), std::string::npos) << r.body;
  auto saved = json::Read<Analysis>(f.Do("GET", kItem).body);
  ASSERT_TRUE(saved.ok());
  const core::scenario::Scenario* sc = core::analysis::Scenario(*saved, "sekkumine");
  ASSERT_NE(sc, nullptr);
  for (double v : {saved->Prevalence.Value, saved->Prevalence.Half, sc->Compliance.Value}) {
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(std::signbit(v));
  }
  // The state after the accepted patch; no refused case below may move past it.
  const std::int64_t states = f.Current();

  // The threshold quoted in each detail is DBL_MIN, the smallest normal double. 5e-324 is the
  // smallest positive subnormal, and -2.2e-308 and 1e-310 lie below DBL_MIN in magnitude, so all
  // three are subnormal. Each detail names the path inside the body and echoes the number as it
  // was sent.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"prevalence": {"value": 5e-324}})",
       "„prevalence.value“ peab olema 0 või absoluutväärtuselt vähemalt 2.2250738585072014e-308, saadeti 5e-324."},
      {R"({"trend": {"value": -2.2e-308}})",
       "„trend.value“ peab olema 0 või absoluutväärtuselt vähemalt 2.2250738585072014e-308, saadeti -2.2e-308."},
      {R"({"scenarios": {"sekkumine": {"effect": {"half": 1e-310}}}})",
       "„scenarios.sekkumine.effect.half“ peab olema 0 või absoluutväärtuselt vähemalt 2.2250738585072014e-308, "
       "saadeti 1e-310."},
  };
  // Each case must be refused with 400 and the exact detail, and must save no state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply refused = f.Do("PATCH", kItem, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::Read<Problem>(refused.body).value().Detail, c.want);
    EXPECT_EQ(f.Current(), states);
  }
  // The smallest normal number is a value like any other.
  EXPECT_EQ(f.Do("PATCH", kItem, R"({"prevalence": {"half": 2.2250738585072014e-308}})").status, 200);
}

// Every case is refused before anything is stored, and each refusal is a problem+json body whose
// detail contains detail_part. The cases cover unknown keys and targets, values out of range or of
// the wrong type, bodies that do not parse, and reads or writes of missing analyses or states.
// "valid change after a bad one" shows that a patch is applied whole or not at all: the valid
// horizon 7 is dropped along with the bad prevalence. The 2001-character answer is one over the
// limit its name states.
TEST(Workspace, RefusedWritesStoreNothing) {
  Fixture f;
  const std::string answers = kItem + "/answers";
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string detail_part;
  } cases[] = {
      {"unknown question", "POST", answers, R"({"question_id":"k9","answer":"Jah"})", 404, "Küsimust ei leitud: k9"},
      {"no question id", "POST", answers, R"({"answer":"Jah"})", 400, "question_id"},
      {"empty answer", "POST", answers, R"({"question_id":"k1","answer":""})", 400, "Vastus on tühi"},
      {"blank answer", "POST", answers, R"({"question_id":"k1","answer":"  "})", 400, "Vastus on tühi"},
      {"answer over 2,000 characters", "POST", answers,
       R"({"question_id":"k1","answer":")" + std::string(2001, 'a') + "\"}", 400, "liiga pikk"},
      {"answer not JSON", "POST", answers, "k1=jah", 400, "ei ole loetav"},
      {"answer to no analysis", "POST", "/v1/analyses/puudub/answers", R"({"question_id":"k1","answer":"Jah"})", 404,
       "analüüsi ei ole"},
      {"unknown key", "PATCH", kItem, R"({"title":"Uus"})", 400, "„title“"},
      {"unknown field", "PATCH", kItem, R"({"fields":{"nimi":"x"}})", 400, "„fields.nimi“"},
      {"field of the wrong type", "PATCH", kItem, R"({"fields":{"probleem":5}})", 400, "„fields.probleem“"},
      {"unknown scenario", "PATCH", kItem, R"({"scenarios":{"muu":{"name":"x"}}})", 400, "„scenarios.muu“"},
      {"unknown scenario key", "PATCH", kItem, R"({"scenarios":{"sekkumine":{"kind":"baas"}}})", 400,
       "„scenarios.sekkumine.kind“"},
      {"value over the maximum", "PATCH", kItem, R"({"prevalence":{"value":1.5}})", 400, "„prevalence.value“"},
      {"value under the minimum", "PATCH", kItem, R"({"trend":{"value":-0.3}})", 400, "„trend.value“"},
      {"baseline effect", "PATCH", kItem, R"({"scenarios":{"baas":{"effect":{"value":0.1}}}})", 400,
       "„scenarios.baas.effect.value“"},
      {"negative half-width", "PATCH", kItem, R"({"scenarios":{"sekkumine":{"compliance":{"half":-0.1}}}})", 400,
       "„scenarios.sekkumine.compliance.half“"},
      {"unknown assumption key", "PATCH", kItem, R"({"trend":{"min":-1}})", 400, "„trend.min“"},
      {"null value", "PATCH", kItem, R"({"trend":{"value":null}})", 400, "„trend.value“"},
      {"horizon 0", "PATCH", kItem, R"({"horizon":0})", 400, "„horizon“"},
      {"horizon 16", "PATCH", kItem, R"({"horizon":16})", 400, "„horizon“"},
      {"fractional horizon", "PATCH", kItem, R"({"horizon":5.5})", 400, "„horizon“"},
      {"empty scenario name", "PATCH", kItem, R"({"scenarios":{"sekkumine":{"name":" "}}})", 400, "„scenarios.sekkumine.name“"},
      {"an array", "PATCH", kItem, "[]", 400, "JSON-objekt"},
      {"valid change after a bad one", "PATCH", kItem, R"({"horizon":7,"prevalence":{"value":2}})", 400, "„prevalence.value“"},
      {"restore of no state", "POST", kItem + "/restore", R"({"version":7})", 404, "versiooni 7"},
      {"restore without a number", "POST", kItem + "/restore", "{}", 400, "version"},
      {"delete of no analysis", "DELETE", "/v1/analyses/puudub", "", 404, "analüüsi ei ole"},
      {"state of no analysis", "GET", "/v1/analyses/puudub/versions/1", "", 404, "analüüsi ei ole"},
      {"no such state", "GET", kItem + "/versions/2", "", 404, "versiooni 2"},
      {"state zero", "GET", kItem + "/versions/0", "", 404, "versiooni"},
      {"states of no analysis", "GET", "/v1/analyses/puudub/versions", "", 404, "analüüsi ei ole"},
      {"answers read", "GET", answers, "", 405, "POST"},
  };
  // Snapshot compared at the end, so a refused write cannot have changed the document even without
  // creating a state.
  const std::string before = f.Do("GET", kItem).body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = f.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/problem+json");
    auto p = json::Read<Problem>(r.body);
    ASSERT_TRUE(p.ok()) << r.body;
    EXPECT_NE(p->Detail.find(c.detail_part), std::string::npos) << p->Detail;
    // Stays at 1 for every case, including the reads, because the seeded state is the only one.
    EXPECT_EQ(f.Current(), 1);
  }
  EXPECT_EQ(f.Do("GET", kItem).body, before);
}

// The first answer names the current tag "1" and makes version 2. Every case that still names "1"
// must then be refused with 412. If-Match is compared strongly: a weak W/"2" and an unquoted 2 are
// refused even though they name the current number. A list succeeds when any of its tags is
// current. That case is last, so Current stays 2 for every refused case before it and ends at 3.
TEST(Workspace, WritesOnAnOutdatedStateAreRefused) {
  Fixture f;
  ASSERT_EQ(f.Do("POST", kItem + "/answers", R"({"question_id":"k1","answer":"Vähem tarbijaid"})", "\"1\"").status, 200);
  struct Case {
    std::string name, method, path, body, if_match;
    int status;
  } cases[] = {
      {"answer", "POST", kItem + "/answers", R"({"question_id":"k2","answer":"Kofeiin"})", "\"1\"", 412},
      {"edit", "PATCH", kItem, R"({"horizon":9})", "\"1\"", 412},
      {"restore", "POST", kItem + "/restore", R"({"version":1})", "\"1\"", 412},
      {"delete", "DELETE", kItem, "", "\"1\"", 412},
      {"weak tag", "PATCH", kItem, R"({"horizon":9})", "W/\"2\"", 412},
      {"not a tag", "PATCH", kItem, R"({"horizon":9})", "2", 412},
      {"several tags, none current", "PATCH", kItem, R"({"horizon":9})", "\"1\", \"3\"", 412},
      {"several tags, one current", "PATCH", kItem, R"({"horizon":9})", "\"1\", \"2\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = f.Do(c.method, c.path, c.body, c.if_match);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 412) {
      EXPECT_EQ(json::Read<Problem>(r.body).value().Detail, kChangedMeanwhile);
      EXPECT_EQ(f.Current(), 2);
    }
  }
  EXPECT_EQ(f.Current(), 3);
  // After the accepted listed-tag patch the current tag is "3". Writing against it gives "4", and
  // "*" then matches whatever state is current, so the delete succeeds.
  Reply r = f.Do("PATCH", kItem, R"({"horizon":10})", "\"3\"");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "ETag"), "\"4\"");
  EXPECT_EQ(f.Do("DELETE", kItem, "", "*").status, 204);
}

// Versions 2 (answer) and 3 (horizon 9) come first. Restoring version 1 then saves a new version
// 4, whose document is the sample with Restored = 1 and UpdatedAt set to now. Restore appends a
// state; it does not roll back or remove the later ones.
TEST(Workspace, RestoreSavesAnEarlierStateAsTheNewest) {
  Fixture f;
  const std::string first = f.Do("GET", kItem).body;
  ASSERT_EQ(f.Do("POST", kItem + "/answers", R"({"question_id":"k1","answer":"Vähem tarbijaid"})").status, 200);
  ASSERT_EQ(f.Do("PATCH", kItem, R"({"horizon":9})").status, 200);
  Reply r = f.Do("POST", kItem + "/restore", R"({"version":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "ETag"), "\"4\"");
  Analysis want = Sample();
  want.Restored = 1;
  want.UpdatedAt = kNow.UTC();
  EXPECT_EQ(r.body, Doc(want));

  auto list = json::Read<std::vector<Version>>(f.Do("GET", kItem + "/versions").body);
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& v : *list) got.emplace_back(v.Number, v.Change);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{4, "Taastatud versioon 1"},
                                                                    {3, "Muudetud ajahorisont: 9 aastat"},
                                                                    {2, "Vastus küsimusele k1"},
                                                                    {1, "Loodud"}}));
  // The newest state records the fixture's actor and the fixed clock.
  EXPECT_EQ(list->front().Actor, "mari");
  EXPECT_EQ(list->front().At, kNow);
  // Every state stays readable as it was saved.
  EXPECT_EQ(f.Do("GET", kItem + "/versions/1").body, first);
  EXPECT_EQ(f.Do("GET", kItem + "/versions/4").body, r.body);
}

// After a delete, the document, its state list and each state all read as 404, and a second delete
// is also 404. Count drops by one, leaving two of the seeded analyses, and the list no longer
// contains the id.
TEST(Workspace, DeleteRemovesTheAnalysisAndItsStates) {
  Fixture f;
  ASSERT_EQ(f.Do("POST", kItem + "/answers", R"({"question_id":"k1","answer":"Vähem tarbijaid"})").status, 200);
  Reply r = f.Do("DELETE", kItem);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(f.Do("GET", kItem).status, 404);
  EXPECT_EQ(f.Do("GET", kItem + "/versions").status, 404);
  EXPECT_EQ(f.Do("GET", kItem + "/versions/1").status, 404);
  EXPECT_EQ(f.Do("DELETE", kItem).status, 404);
  EXPECT_EQ(f.s->store->Count().value(), 2);
  // The list no longer names it.
  EXPECT_EQ(f.Do("GET", "/v1/analyses").body.find(std::string(kID)), std::string::npos);
}

// A database is built by hand in the earlier layout: only the analyses table with its two indexes,
// carrying the application id so OpenStore accepts it, and one row with an owner and an older
// update time. On its first open, OpenStore must turn that row into state 1 of the analysis,
// keeping the document byte for byte, with the row's owner as actor, its update time and the
// creation change text.
TEST(Workspace, OpensADatabaseOfThePreviousSchema) {
  const std::string path = TempDir("migrate") + "/k.db";
  const std::string doc(SampleDocuments().front());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string old =
        "PRAGMA application_id=" + std::to_string(kApplicationID) + ";"
        "CREATE TABLE analyses (id TEXT PRIMARY KEY NOT NULL, owner TEXT NOT NULL DEFAULT '', title TEXT NOT NULL,"
        "  seeded INTEGER NOT NULL, updated_s INTEGER NOT NULL, updated_ns INTEGER NOT NULL,"
        "  updated_off INTEGER NOT NULL, doc TEXT NOT NULL);"
        "CREATE INDEX analyses_list ON analyses(updated_s DESC, updated_ns DESC, id, title, seeded, updated_off);"
        "CREATE INDEX analyses_owner_list ON analyses(owner, updated_s DESC, updated_ns DESC, id, title, seeded, "
        "updated_off);";
    ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO analyses VALUES(?1, 'jaan', 'Vana', 1, 1768467600, 0, 0, ?2)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, kID.data(), static_cast<int>(kID.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // The second pass reopens the same file. The conversion must not run again, and the state the
  // first pass added must still be there.
  for (int open = 0; open < 2; ++open) {  // the second open finds it up to date
    SCOPED_TRACE(open);
    auto store = OpenStore(path);
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto current = (*store)->Current(kID).value();
    ASSERT_TRUE(current.has_value());
    // 1 on the first open. The answer below makes it 2, so the second open must see 2.
    EXPECT_EQ(current->second, open + 1);
    // The current document equals the original only before the answer.
    EXPECT_EQ(current->first == doc, open == 0);
    auto states = (*store)->States(kID).value();
    ASSERT_TRUE(states.has_value());
    ASSERT_EQ(states->size(), static_cast<size_t>(open + 1));
    // back() is the oldest state, because States lists newest first.
    EXPECT_EQ(states->back(), (Version{1, core::base::FromUnix(1768467600), "jaan", "Loodud"}));
    EXPECT_TRUE((*store)->StateDocument(kID, 1).value() == doc);
    if (open == 0) {
      Options o;
      auto s = NewService(std::move(*store), o);
      s->now = [] { return kNow; };
      // A service over the converted store accepts an answer with expected version 1 and saves
      // version 2.
      EXPECT_EQ(Answer(*s, kID, "mari", "k1", "Vähem tarbijaid", 1).value().version, 2);
    }
  }
}

// Four threads each answer a different question with no expected version, on a file store so the
// writer and reader connections are distinct. The jthreads join when the block ends, before any
// check. Version 5 is the seeded 1 plus one per answer. The loop over all questions also requires
// the sample to hold no question beyond these four.
TEST(Workspace, ConcurrentAnswersToDifferentQuestionsAllLand) {
  Fixture f(TempDir("concurrent") + "/k.db");
  const std::vector<std::string> questions = {"k1", "k2", "k3", "k4"};
  // The refusal of each answer; empty for one that was saved.
  std::vector<std::string> refusals(questions.size());
  {
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < questions.size(); ++i) {
      writers.emplace_back([&, i] {
        auto out = Answer(*f.s, kID, "kasutaja" + std::to_string(i), questions[i], "Vastus " + questions[i],
                          std::nullopt);
        // Each thread writes only its own slot, so the vector needs no lock.
        if (!out.ok()) refusals[i] = "refused: " + out.error().message;
      });
    }
  }
  EXPECT_EQ(refusals, std::vector<std::string>(questions.size()));
  EXPECT_EQ(f.Current(), 5);
  auto a = json::Read<Analysis>(f.s->store->Document(kID).value().value()).value();
  for (const auto& q : a.Questions) EXPECT_EQ(q.Answer, "Vastus " + q.ID);
  EXPECT_EQ(Versions(*f.s, kID).value()->size(), 5u);
}

// Checks each request's Host, Origin and Content-Type before it reaches the workspace. Host must
// be an own name: the listening address, localhost, an allowed host (compared without case) or a
// public URL's host without a foreign port. Otherwise the reply is 421, or 400 when Host is empty.
// An Origin must match the exact scheme, host and port it arrived on, or a public URL; any other,
// including "null", gets 403. A body must be application/json, compared without case and with
// parameters allowed, otherwise 415. No reply carries Access-Control headers, and a refusal
// changes neither the version nor the count of 3 analyses.
TEST(Workspace, RefusesRequestsFromOtherSitesAndBodiesThatAreNotJSON) {
  Options o;
  o.allowed_hosts = {"Kaalukoda.Example"};
  o.public_urls = {"https://kaalukoda.ministeerium.ee"};
  Fixture f(":memory:", o);
  const std::string answer = R"({"question_id":"k1","answer":"Vähem tarbijaid"})";
  struct Case {
    std::string name, method, path, body, host, origin, content_type;
    int status;
  } cases[] = {
      {"the client's request", "POST", kItem + "/answers", answer, "127.0.0.1:8787", "", "application/json", 200},
      {"charset given", "PATCH", kItem, R"({"horizon":9})", "127.0.0.1:8787", "", "Application/JSON; charset=utf-8", 200},
      {"localhost", "GET", kItem, "", "localhost:8787", "", "", 200},
      {"an allowed name, own origin", "PATCH", kItem, R"({"horizon":7})", "kaalukoda.example:8787",
       "http://kaalukoda.example:8787", "application/json", 200},
      {"own origin", "GET", kItem, "", "127.0.0.1:8787", "http://127.0.0.1:8787", "", 200},
      {"through the proxy", "PATCH", kItem, R"({"horizon":6})", "kaalukoda.ministeerium.ee",
       "https://kaalukoda.ministeerium.ee", "application/json", 200},
      {"public name over http", "GET", kItem, "", "kaalukoda.ministeerium.ee", "http://kaalukoda.ministeerium.ee", "",
       403},
      {"public name on another port", "GET", kItem, "", "kaalukoda.ministeerium.ee:8443", "", "", 421},
      {"text body", "POST", kItem + "/answers", answer, "127.0.0.1:8787", "", "text/plain", 415},
      {"form body", "POST", "/v1/analyses", "idea=Keelata+energiajookide+müük", "127.0.0.1:8787", "",
       "application/x-www-form-urlencoded", 415},
      {"no content type", "PATCH", kItem, R"({"horizon":9})", "127.0.0.1:8787", "", "", 415},
      {"JSON-like type", "POST", kItem + "/restore", R"({"version":1})", "127.0.0.1:8787", "", "application/jsonx", 415},
      {"another site's page", "POST", kItem + "/answers", answer, "127.0.0.1:8787", "http://evil.example", "application/json",
       403},
      {"another port", "GET", kItem, "", "127.0.0.1:8787", "http://127.0.0.1:8788", "", 403},
      {"https of the same name", "GET", kItem, "", "127.0.0.1:8787", "https://127.0.0.1:8787", "", 403},
      {"opaque origin", "DELETE", kItem, "", "127.0.0.1:8787", "null", "", 403},
      {"rebound name", "GET", kItem, "", "evil.example:8787", "", "", 421},
      {"rebound name, its own origin", "GET", kItem, "", "evil.example:8787", "http://evil.example:8787", "", 421},
      {"own address on another port", "GET", kItem, "", "127.0.0.1:80", "", "", 421},
      {"no host", "GET", kItem, "", "", "", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = f.Current();
    Request r = f.Req(c.method, c.path, c.body);
    r.host = c.host;
    r.origin = c.origin;
    r.content_type = c.content_type;
    Reply out = Handle(*f.s, r);
    EXPECT_EQ(out.status, c.status) << out.body;
    for (const auto& [k, v] : out.headers) EXPECT_FALSE(k.starts_with("Access-Control")) << k;
    if (c.status != 200) {
      EXPECT_EQ(f.Current(), before);
      EXPECT_EQ(f.s->store->Count().value(), 3);
    }
  }
}

// --allowed-host accepts both the separate and the "=" form. It refuses a name with a port, an
// empty name and a missing value.
TEST(Options, AllowsHostNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> hosts;  // empty: refused
  } cases[] = {
      {{"--allowed-host", "kaalukoda.lan", "--allowed-host=arvuti"}, {"kaalukoda.lan", "arvuti"}},
      {{"--allowed-host", "evil.example:80"}, {}},
      {{"--allowed-host", ""}, {}},
      {{"--allowed-host"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto o = ParseArgs(c.args);
    EXPECT_EQ(o.ok(), !c.hosts.empty());
    if (o.ok()) {
      EXPECT_EQ(o->allowed_hosts, c.hosts);
    }
  }
  // A public URL is reduced to its origin. Scheme and host are lower-cased, the default https port
  // 443 and a bare trailing "/" are dropped, and other ports and bracketed IPv6 hosts are kept. A
  // path, user info, query, port 0, empty port, scheme other than http(s), empty host or non-ASCII
  // host is refused.
  struct URLCase {
    std::string url, origin;  // origin empty: refused
  } urls[] = {
      {"https://Kaalukoda.Ministeerium.ee", "https://kaalukoda.ministeerium.ee"},
      {"https://kaalukoda.ministeerium.ee:443/", "https://kaalukoda.ministeerium.ee"},
      {"https://kaalukoda.ministeerium.ee:8443", "https://kaalukoda.ministeerium.ee:8443"},
      {"http://tööala:80", ""},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://kaalukoda.ministeerium.ee/tee", ""},
      {"https://kasutaja@kaalukoda.ministeerium.ee", ""},
      {"https://kaalukoda.ministeerium.ee?x=1", ""},
      {"https://kaalukoda.ministeerium.ee:0", ""},
      {"https://kaalukoda.ministeerium.ee:", ""},
      {"ftp://kaalukoda.ministeerium.ee", ""},
      {"https://", ""},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    auto o = ParseArgs({"--public-url", c.url});
    ASSERT_EQ(o.ok(), !c.origin.empty());
    if (o.ok()) {
      EXPECT_EQ(o->public_urls, std::vector<std::string>{c.origin});
    }
  }
  // OwnHosts brackets an IPv6 listen address and lower-cases allowed names. It adds localhost and
  // lists each name both bare and with the port, in the order shown.
  Options o;
  o.host = "::1";
  o.port = 80;
  o.allowed_hosts = {"Arvuti"};
  EXPECT_EQ(OwnHosts(o, 80), (std::vector<std::string>{"[::1]", "[::1]:80", "arvuti", "arvuti:80", "localhost",
                                                       "localhost:80"}));
}

}  // namespace
}  // namespace server
