// The behaviour every store shares, run against each database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/hypothesis/hypothesis.h"
#include "testing/pg_cluster.h"
#include "server/store/store.h"
#include "server/store/testing.h"

namespace server {
namespace {

using core::analysis::Analysis;
namespace json = core::base::json;
using fixtures::At;
using fixtures::Named;
using fixtures::Rename;
using core::base::Result;

// A database to open: its name in the test's name and what OpenStore gets.
struct Backend {
  // Becomes the suffix of each test's name through the naming lambda of INSTANTIATE_TEST_SUITE_P.
  std::string name;
  // Called once per Open, so two Opens in one test get two separate databases.
  std::function<std::string()> db;  // a new, empty database each call
};

// Gives a file path that does not exist yet. The folder carries the process id so that concurrent
// test processes do not share files, the static counter gives every call a new name, and remove
// clears a file left at that path.
std::string TempFile(const std::string& name) {
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-store-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / (name + std::to_string(++n) + ".db");
  std::filesystem::remove(path);
  return path.string();
}

// Three databases, each test running once against each. Postgres gets a fresh database in the
// shared test cluster; when that fails, the failure is recorded and a fixed URL is still returned,
// so the lambda always yields a string.
std::vector<Backend> Backends() {
  return {
      {"SqliteMemory", [] { return std::string(":memory:"); }},
      {"SqliteFile", [] { return TempFile("k"); }},
      {"Postgres",
       [] {
         auto url = pg_testing::NewDatabase(pg_testing::Shared());
         EXPECT_TRUE(url.ok()) << url.error().message;
         return url.ok() ? *url : std::string("postgresql://127.0.0.1:1/none");
       }},
  };
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // EXPECT instead of ASSERT because gtest's ASSERT only works in functions returning void. On
  // failure this gives nullptr, and every test stops at its ASSERT_TRUE(db).
  std::unique_ptr<Store> Open() {
    auto db = OpenStore(GetParam().db());
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? std::move(*db) : nullptr;
  }
};

// UpdatedAt times 300, 200, 100 and 50 give the newest-first order new, mid, old, weird. Only
// mari's two analyses pass her filter.
TEST_P(StoreTest, ListsNewestFirstAndFiltersByOwner) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  ASSERT_TRUE(s.Put(Named("old", "Vana", 100), "mari").ok());
  ASSERT_TRUE(s.Put(Named("new", "Uus", 300), "jaan").ok());
  ASSERT_TRUE(s.Put(Named("mid", "Kesk", 200), "mari").ok());
  // The explicit length of 12 keeps every byte: slash and dots, both quote kinds, a semicolon, an
  // SQL comment marker and two non-ASCII bytes, all inside an ID.
  std::string weird("a/..'\"; --\xC3\xB5", 12);
  ASSERT_TRUE(s.Put(Named(weird, "Imelik", 50), "").ok());

  struct Case {
    std::string name, owner;
    std::vector<std::string> ids;
  } cases[] = {
      {"everyone", "", {"new", "mid", "old", weird}},
      {"one owner", "mari", {"mid", "old"}},
      {"unknown owner", "keegi", {}},
      {"owner that looks like SQL", "' OR ''='", {}},
  };
  // SCOPED_TRACE names the failing case in the test output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.List(c.owner);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.ids);
  }
  auto doc = s.Document(weird);
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(json::Read<Analysis>(**doc).value().ID, weird);
  // "a/.." is a prefix of weird, so this checks that Document matches the exact ID and not a
  // prefix.
  EXPECT_FALSE(s.Document("a/..").value().has_value());
  // A second write under the same id replaces the first, with its states.
  ASSERT_TRUE(s.Put(Named("old", "Vana, muudetud", 400), "mari").ok());
  EXPECT_EQ(s.List("").value().front().Title, "Vana, muudetud");
  EXPECT_EQ(s.Count().value(), 4);
  EXPECT_EQ(s.States("old").value()->size(), 1u);
}

TEST_P(StoreTest, KeepsEveryStateAndRefusesOutdatedWrites) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  ASSERT_TRUE(s.Put(Named("x", "Üks", 100), "mari").ok());
  // Kept to check that Version moves after the Update below.
  const std::uint64_t before = s.Version().value();

  // Expected 1 matches the current state 1, so the write lands as state 2.
  auto two = s.Update("x", "jaan", At(200), 1, std::nullopt, Rename("Kaks"));
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ(two->version, 2);
  EXPECT_EQ(two->analysis.Title, "Kaks");
  EXPECT_NE(s.Version().value(), before);

  struct Case {
    std::string name, id;
    std::optional<std::int64_t> expected, from;
    core::base::ErrorKind kind;
    std::string detail;
  } refused[] = {
      {"outdated state", "x", 1, std::nullopt, core::base::ErrorKind::kConflict, std::string(kChangedMeanwhile)},
      {"no such analysis", "y", std::nullopt, std::nullopt, core::base::ErrorKind::kNotFound,
       "Sellise tunnusega analüüsi ei ole."},
      {"no such state", "x", std::nullopt, 7, core::base::ErrorKind::kNotFound, "Analüüsil ei ole versiooni 7."},
  };
  // Each case is refused with its kind and exact message. Once x is at state 2, expected 1
  // conflicts, y does not exist and x has no state 7.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto o = s.Update(c.id, "jaan", At(300), c.expected, c.from, Rename("Ei"));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().kind, c.kind);
    EXPECT_EQ(o.error().message, c.detail);
  }
  // The change's own refusal stores nothing; an empty change text neither.
  auto no = s.Update("x", "jaan", At(300), std::nullopt, std::nullopt, [](Analysis& a) -> Result<std::string> {
    a.Title = "Ei";
    return core::base::Invalid("Vale väärtus.");
  });
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error(), core::base::Invalid("Vale väärtus."));
  // An empty change text saves nothing and returns the current state, still 2.
  auto same = s.Update("x", "jaan", At(300), std::nullopt, std::nullopt,
                       [](Analysis&) -> Result<std::string> { return std::string(); });
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->version, 2);

  // From state 1: the restored state is the newest.
  auto three = s.Update("x", "mari", At(300), 2, 1, [](Analysis& a) -> Result<std::string> {
    a.Title += " (taastatud)";
    return std::string("Taastatud versioon 1");
  });
  ASSERT_TRUE(three.ok()) << three.error().message;
  EXPECT_EQ(three->analysis.Title, "Üks (taastatud)");

  auto states = s.States("x").value().value();
  ASSERT_EQ(states.size(), 3u);
  // States come newest first; state 2 carries the change text that Rename gave.
  EXPECT_EQ(states[0], (server::Version{3, At(300), "mari", "Taastatud versioon 1"}));
  EXPECT_EQ(states[1], (server::Version{2, At(200), "jaan", "Pealkiri"}));
  EXPECT_EQ(states[2], (server::Version{1, At(100), "mari", "Loodud"}));
  EXPECT_EQ(json::Read<Analysis>(s.StateDocument("x", 2).value().value()).value().Title, "Kaks");
  // Only states 1 to 3 exist.
  EXPECT_FALSE(s.StateDocument("x", 4).value().has_value());
  auto current = s.Current("x").value().value();
  EXPECT_EQ(current.second, 3);
  EXPECT_EQ(s.List("").value().front().Title, "Üks (taastatud)");

  // The current state is 3, so expected 2 conflicts and expected 3 removes. A second removal then
  // finds nothing.
  EXPECT_EQ(s.Remove("x", 2).error(), core::base::Conflict(std::string(kChangedMeanwhile)));
  EXPECT_TRUE(s.Remove("x", 3).ok());
  EXPECT_EQ(s.Remove("x", std::nullopt).error(), core::base::NotFound("Sellise tunnusega analüüsi ei ole."));
  EXPECT_FALSE(s.States("x").value().has_value());
  EXPECT_FALSE(s.StateDocument("x", 1).value().has_value());
}

// Four threads make ten appending updates each without an expected state. Update waits instead of
// failing, so all 40 land: the current number is 1 + 40 = 41, and the title, empty at first with
// one letter added per update, is 40 long.
TEST_P(StoreTest, ConcurrentWritersOnOneAnalysisAllLand) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  ASSERT_TRUE(s.Put(Named("x", "", 100), "").ok());
  constexpr int kWriters = 4, kEach = 10;
  std::vector<std::future<int>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&s, w] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        auto o = s.Update("x", "w" + std::to_string(w), At(200), std::nullopt, std::nullopt,
                          [w](Analysis& a) -> Result<std::string> {
                            a.Title += static_cast<char>('a' + w);
                            return std::string("Lisatud");
                          });
        ok += o.ok();
      }
      return ok;
    }));
  }
  int landed = 0;
  for (auto& w : writers) landed += w.get();
  EXPECT_EQ(landed, kWriters * kEach);
  EXPECT_EQ(s.Current("x").value()->second, 1 + kWriters * kEach);
  EXPECT_EQ(json::Read<Analysis>(s.Document("x").value().value()).value().Title.size(),
            static_cast<size_t>(kWriters * kEach));
}

TEST_P(StoreTest, KeepsRepliesLimitsAndSessions) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  EXPECT_FALSE(s.CachedReply("k").value().has_value());
  // The second KeepReply under the same key replaces the first.
  ASSERT_TRUE(s.KeepReply("k", "mudel", "{\"a\":1}").ok());
  ASSERT_TRUE(s.KeepReply("k", "mudel", "{\"a\":2}").ok());
  EXPECT_EQ(s.CachedReply("k").value(), "{\"a\":2}");

  // Two creations a minute: the third waits until one has refilled.
  EXPECT_EQ(s.TakeCreation("actor:mari", 1000, 2, 2).value(), 0);
  // With 2 per minute and a burst of 2, the bucket fills at 1/30 token a second. At 1000 a full
  // bucket drops to 1; at 1001 it holds 1 + 1/30 and drops to 1/30; at 1002 it holds 2/30, so the
  // next whole token is 28/30 away, which takes 28 s.
  EXPECT_EQ(s.TakeCreation("actor:mari", 1001, 2, 2).value(), 0);
  EXPECT_EQ(s.TakeCreation("actor:mari", 1002, 2, 2).value(), 28);
  // Each actor has a bucket of its own.
  EXPECT_EQ(s.TakeCreation("actor:jaan", 1002, 2, 2).value(), 0);
  // At 1031 the bucket has refilled past one token again.
  EXPECT_EQ(s.TakeCreation("actor:mari", 1031, 2, 2).value(), 0);

  Session one{"csrf1", true, "mari", 2000};
  ASSERT_TRUE(s.PutSession("id1", one, 1000).ok());
  EXPECT_EQ(s.GetSession("id1", 1500).value(), one);
  EXPECT_FALSE(s.GetSession("id2", 1500).value().has_value());
  // A session counts as expired at its Expires time itself, 2000.
  EXPECT_FALSE(s.GetSession("id1", 2000).value().has_value());  // expired
  ASSERT_TRUE(s.PutSession("id3", one, 1000).ok());
  ASSERT_TRUE(s.DropSession("id3").ok());
  EXPECT_FALSE(s.GetSession("id3", 1500).value().has_value());
  EXPECT_TRUE(s.Ping().ok());
}

TEST_P(StoreTest, KeepsOwnerAndEditorsApartFromTheStates) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(Named("a", "Aa", 100), "alice").ok());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {}}));
  EXPECT_FALSE(db->AccessOf("puudub").value().has_value());
  // Taken before SetEditors to show that a change of editors leaves the document, its number and
  // the states as they were.
  const auto doc = db->Current("a").value();
  const auto states = db->States("a").value();
  ASSERT_TRUE(db->SetEditors("a", {"bob", "kärt"}).value());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {"bob", "kärt"}}));
  // Not a state: the document, its number and the states stay as they were.
  EXPECT_EQ(db->Current("a").value(), doc);
  EXPECT_EQ(db->States("a").value(), states);
  // Expected 1 still matches because SetEditors saved no state.
  EXPECT_TRUE(db->Update("a", "bob", At(200), 1, std::nullopt, Rename("Aa 2")).ok());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {"bob", "kärt"}}));
  ASSERT_TRUE(db->SetEditors("a", {}).value());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {}}));
  // An absent analysis gives false, not an error.
  EXPECT_FALSE(db->SetEditors("puudub", {"bob"}).value());
  ASSERT_TRUE(db->SetEditors("a", {"bob"}).value());
  // A removed analysis takes its editors along; one made again under its ID has none.
  EXPECT_TRUE(db->Remove("a", std::nullopt).ok());
  EXPECT_FALSE(db->AccessOf("a").value().has_value());
  ASSERT_TRUE(db->Put(Named("a", "Aa", 300), "mari").ok());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"mari", {}}));
}

TEST_P(StoreTest, ExportsAndImportsAnalysesWithTheirStates) {
  auto from = Open();
  // Two separate, empty databases of the same kind.
  auto to = Open();
  ASSERT_TRUE(from && to);
  ASSERT_TRUE(from->Put(Named("b", "Bee", 100), "mari").ok());
  ASSERT_TRUE(from->Put(Named("a", "Aa", 50), "").ok());
  ASSERT_TRUE(from->Update("b", "jaan", At(200), 1, std::nullopt, Rename("Bee 2")).ok());
  ASSERT_TRUE(from->KeepReply("k", "mudel", "{}").ok());
  EXPECT_EQ(from->IDs().value(), (std::vector<std::string>{"a", "b"}));
  auto counts = from->Tally().value();
  EXPECT_EQ(counts.analyses, 2);
  // State 1 of a and states 1 and 2 of b make 3.
  EXPECT_EQ(counts.states, 3);
  EXPECT_EQ(counts.replies, 1);
  EXPECT_FALSE(from->Export("c").value().has_value());

  const std::vector<std::string> ids = from->IDs().value();
  for (const auto& id : ids) {
    auto r = from->Export(id).value().value();
    ASSERT_TRUE(to->Import(r).ok());
    // Import replaces, so a second import leaves the same states and counts.
    ASSERT_TRUE(to->Import(r).ok());  // twice: the same
  }
  EXPECT_EQ(to->States("b").value(), from->States("b").value());
  EXPECT_EQ(to->Current("b").value(), from->Current("b").value());
  EXPECT_EQ(to->List("mari").value().size(), 1u);
  EXPECT_EQ(to->StateDocument("b", 1).value(), from->StateDocument("b", 1).value());
  EXPECT_EQ(to->Tally().value().states, 3);
  // Writes go on from the imported state.
  EXPECT_EQ(to->Update("b", "mari", At(300), 2, std::nullopt, Rename("Bee 3")).value().version, 3);

  // A record without any state has no last state, so Import refuses it.
  Record broken{"z", "", {}};
  EXPECT_FALSE(to->Import(broken).ok());
}

TEST_P(StoreTest, PagesStatesAcrossKeyStatesAndRemovesEveryOne) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  // The other analysis is there to check that the removal below takes only x's states.
  ASSERT_TRUE(s.Put(fixtures::Sizable("x", 4000), "mari").ok());
  ASSERT_TRUE(s.Put(Named("other", "Teine", 1), "mari").ok());
  constexpr int kStates = 130;
  for (int i = 2; i <= kStates; ++i) {
    ASSERT_TRUE(s.Update("x", "jaan", At(1000 + i), std::nullopt, std::nullopt, fixtures::Answer(i)).ok());
  }
  struct Page {
    std::int64_t before, limit;
    std::int64_t newest, oldest;  // 0, 0: an empty page
  } pages[] = {{INT64_MAX, 50, 130, 81}, {81, 50, 80, 31}, {31, 50, 30, 1}, {1, 50, 0, 0}, {40, 3, 39, 37}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.before);
    auto got = s.StatesBefore("x", p.before, p.limit);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    if (p.newest == 0) {
      EXPECT_TRUE((*got)->empty());
      continue;
    }
    ASSERT_EQ(static_cast<std::int64_t>((*got)->size()), p.newest - p.oldest + 1);
    EXPECT_EQ((*got)->front().Number, p.newest);
    EXPECT_EQ((*got)->back().Number, p.oldest);
  }
  EXPECT_FALSE(s.StatesBefore("puudub", INT64_MAX, 50).value().has_value());

  // Key states, the states packed against them and the last one read back whole.
  for (std::int64_t n : {1, 2, 32, 33, 34, 64, 65, 129, 130}) {
    SCOPED_TRACE(n);
    auto doc = s.StateDocument("x", n);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    ASSERT_TRUE(doc->has_value());
    auto a = json::Read<Analysis>(**doc);
    ASSERT_TRUE(a.ok()) << a.error().message;
    const std::string problem = core::hypothesis::Get(a->Hypothesis, core::hypothesis::FieldKey("problem"));
    EXPECT_EQ(problem.ends_with(n == 1 ? std::string("") : " vastus " + std::to_string(n)), true) << n;
    if (n > 1) {
      EXPECT_EQ(problem.find(" vastus " + std::to_string(n + 1)), std::string::npos);
    }
  }
  // A restore reads a packed state too.
  auto restored = s.Update("x", "jaan", At(5000), std::nullopt, 34, Rename("Taastatud"));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_NE(core::hypothesis::Get(restored->analysis.Hypothesis, core::hypothesis::FieldKey("problem"))
                .find(" vastus 34"),
            std::string::npos);

  // The 130 states of x go in batches of kRemovalBatch (64) states, each its own transaction.
  auto gone = s.Remove("x", std::nullopt);
  ASSERT_TRUE(gone.ok()) << gone.error().message;
  EXPECT_FALSE(s.Current("x").value().has_value());
  EXPECT_FALSE(s.States("x").value().has_value());
  EXPECT_FALSE(s.StateDocument("x", 1).value().has_value());
  EXPECT_FALSE(s.Export("x").value().has_value());
  // Every state went, and only those of x.
  EXPECT_EQ(s.Tally().value().states, 1);
  EXPECT_EQ(s.States("other").value()->size(), 1u);
}

TEST_P(StoreTest, LimitsWritesPerAnalysisAndWriter) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  // At 60 a minute with a burst of 60, sixty writes at the same instant all pass. The 61st waits 1
  // s for the next token.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(s.TakeWrite("x", "mari", 1000, 60, 60).value(), 0) << i;
  EXPECT_EQ(s.TakeWrite("x", "mari", 1000, 60, 60).value(), 1);
  struct Case {
    std::string name, id, actor;
    double at;
  } fresh[] = {{"another writer", "x", "jaan", 1000},
               {"another analysis", "y", "mari", 1000},
               {"a writer whose name holds the other two", std::string("x\0mari", 6), "", 1000},
               {"a second later", "x", "mari", 1001}};
  for (const auto& c : fresh) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.TakeWrite(c.id, c.actor, c.at, 60, 60).value(), 0);
  }
}

// The lambda names each run after its backend, such as StoreTest.X/SqliteFile.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace server
