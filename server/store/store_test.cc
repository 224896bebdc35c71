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
#include "server/store/pg_testing.h"
#include "server/store/store.h"
#include "server/store/testing.h"

namespace server {
namespace {

using core::analysis::Analysis;
namespace json = core::base::json;
using fixtures::At;
using fixtures::Named;
using fixtures::Rename;

// A database to open: its name in the test's name and what OpenStore gets.
struct Backend {
  std::string name;
  std::function<std::string()> db;  // a new, empty database each call
};

std::string TempFile(const std::string& name) {
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-store-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / (name + std::to_string(++n) + ".db");
  std::filesystem::remove(path);
  return path.string();
}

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
  std::unique_ptr<Store> Open() {
    auto db = OpenStore(GetParam().db());
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? std::move(*db) : nullptr;
  }
};

TEST_P(StoreTest, ListsNewestFirstAndFiltersByOwner) {
  auto db = Open();
  ASSERT_TRUE(db);
  Store& s = *db;
  ASSERT_TRUE(s.Put(Named("old", "Vana", 100), "mari").ok());
  ASSERT_TRUE(s.Put(Named("new", "Uus", 300), "jaan").ok());
  ASSERT_TRUE(s.Put(Named("mid", "Kesk", 200), "mari").ok());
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
  const std::uint64_t before = s.Version().value();

  Outcome two = s.Update("x", "jaan", At(200), 1, std::nullopt, Rename("Kaks"));
  ASSERT_EQ(two.status, 200) << two.detail;
  EXPECT_EQ(two.version, 2);
  EXPECT_EQ(two.analysis.Title, "Kaks");
  EXPECT_NE(s.Version().value(), before);

  struct Case {
    std::string name, id;
    std::optional<std::int64_t> expected, from;
    int status;
    std::string detail;
  } refused[] = {
      {"outdated state", "x", 1, std::nullopt, 412, std::string(kChangedMeanwhile)},
      {"no such analysis", "y", std::nullopt, std::nullopt, 404, "Sellise tunnusega analüüsi ei ole."},
      {"no such state", "x", std::nullopt, 7, 404, "Analüüsil ei ole versiooni 7."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Outcome o = s.Update(c.id, "jaan", At(300), c.expected, c.from, Rename("Ei"));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.detail, c.detail);
  }
  // The change's own refusal stores nothing; an empty change text neither.
  Outcome no = s.Update("x", "jaan", At(300), std::nullopt, std::nullopt, [](Analysis& a) {
    a.Title = "Ei";
    Outcome o;
    o.status = 400;
    o.detail = "Vale väärtus.";
    return o;
  });
  EXPECT_EQ(no.status, 400);
  Outcome same = s.Update("x", "jaan", At(300), std::nullopt, std::nullopt, [](Analysis&) { return Outcome{}; });
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.version, 2);

  // From state 1: the restored state is the newest.
  Outcome three = s.Update("x", "mari", At(300), 2, 1, [](Analysis& a) {
    a.Title += " (taastatud)";
    Outcome o;
    o.change = "Taastatud versioon 1";
    return o;
  });
  ASSERT_EQ(three.status, 200) << three.detail;
  EXPECT_EQ(three.analysis.Title, "Üks (taastatud)");

  auto states = s.States("x").value().value();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], (server::Version{3, At(300), "mari", "Taastatud versioon 1"}));
  EXPECT_EQ(states[1], (server::Version{2, At(200), "jaan", "Pealkiri"}));
  EXPECT_EQ(states[2], (server::Version{1, At(100), "mari", "Loodud"}));
  EXPECT_EQ(json::Read<Analysis>(s.StateDocument("x", 2).value().value()).value().Title, "Kaks");
  EXPECT_FALSE(s.StateDocument("x", 4).value().has_value());
  auto current = s.Current("x").value().value();
  EXPECT_EQ(current.second, 3);
  EXPECT_EQ(s.List("").value().front().Title, "Üks (taastatud)");

  EXPECT_EQ(s.Remove("x", 2).status, 412);
  EXPECT_EQ(s.Remove("x", 3).status, 204);
  EXPECT_EQ(s.Remove("x", std::nullopt).status, 404);
  EXPECT_FALSE(s.States("x").value().has_value());
  EXPECT_FALSE(s.StateDocument("x", 1).value().has_value());
}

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
        Outcome o = s.Update("x", "w" + std::to_string(w), At(200), std::nullopt, std::nullopt, [w](Analysis& a) {
          a.Title += static_cast<char>('a' + w);
          Outcome out;
          out.change = "Lisatud";
          return out;
        });
        ok += o.status == 200;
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
  ASSERT_TRUE(s.KeepReply("k", "mudel", "{\"a\":1}").ok());
  ASSERT_TRUE(s.KeepReply("k", "mudel", "{\"a\":2}").ok());
  EXPECT_EQ(s.CachedReply("k").value(), "{\"a\":2}");

  // Two creations a minute: the third waits until one has refilled.
  EXPECT_EQ(s.TakeCreation("actor:mari", 1000, 2, 2).value(), 0);
  EXPECT_EQ(s.TakeCreation("actor:mari", 1001, 2, 2).value(), 0);
  EXPECT_EQ(s.TakeCreation("actor:mari", 1002, 2, 2).value(), 28);
  EXPECT_EQ(s.TakeCreation("actor:jaan", 1002, 2, 2).value(), 0);
  EXPECT_EQ(s.TakeCreation("actor:mari", 1031, 2, 2).value(), 0);

  Session one{"csrf1", true, "mari", 2000};
  ASSERT_TRUE(s.PutSession("id1", one, 1000).ok());
  EXPECT_EQ(s.GetSession("id1", 1500).value(), one);
  EXPECT_FALSE(s.GetSession("id2", 1500).value().has_value());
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
  const auto doc = db->Current("a").value();
  const auto states = db->States("a").value();
  ASSERT_TRUE(db->SetEditors("a", {"bob", "kärt"}).value());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {"bob", "kärt"}}));
  // Not a state: the document, its number and the states stay as they were.
  EXPECT_EQ(db->Current("a").value(), doc);
  EXPECT_EQ(db->States("a").value(), states);
  EXPECT_EQ(db->Update("a", "bob", At(200), 1, std::nullopt, Rename("Aa 2")).status, 200);
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {"bob", "kärt"}}));
  ASSERT_TRUE(db->SetEditors("a", {}).value());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"alice", {}}));
  EXPECT_FALSE(db->SetEditors("puudub", {"bob"}).value());
  ASSERT_TRUE(db->SetEditors("a", {"bob"}).value());
  // A removed analysis takes its editors along; one made again under its ID has none.
  EXPECT_EQ(db->Remove("a", std::nullopt).status, 204);
  EXPECT_FALSE(db->AccessOf("a").value().has_value());
  ASSERT_TRUE(db->Put(Named("a", "Aa", 300), "mari").ok());
  EXPECT_EQ(db->AccessOf("a").value(), (Access{"mari", {}}));
}

TEST_P(StoreTest, ExportsAndImportsAnalysesWithTheirStates) {
  auto from = Open();
  auto to = Open();
  ASSERT_TRUE(from && to);
  ASSERT_TRUE(from->Put(Named("b", "Bee", 100), "mari").ok());
  ASSERT_TRUE(from->Put(Named("a", "Aa", 50), "").ok());
  ASSERT_EQ(from->Update("b", "jaan", At(200), 1, std::nullopt, Rename("Bee 2")).status, 200);
  ASSERT_TRUE(from->KeepReply("k", "mudel", "{}").ok());
  EXPECT_EQ(from->IDs().value(), (std::vector<std::string>{"a", "b"}));
  auto counts = from->Tally().value();
  EXPECT_EQ(counts.analyses, 2);
  EXPECT_EQ(counts.states, 3);
  EXPECT_EQ(counts.replies, 1);
  EXPECT_FALSE(from->Export("c").value().has_value());

  const std::vector<std::string> ids = from->IDs().value();
  for (const auto& id : ids) {
    auto r = from->Export(id).value().value();
    ASSERT_TRUE(to->Import(r).ok());
    ASSERT_TRUE(to->Import(r).ok());  // twice: the same
  }
  EXPECT_EQ(to->States("b").value(), from->States("b").value());
  EXPECT_EQ(to->Current("b").value(), from->Current("b").value());
  EXPECT_EQ(to->List("mari").value().size(), 1u);
  EXPECT_EQ(to->StateDocument("b", 1).value(), from->StateDocument("b", 1).value());
  EXPECT_EQ(to->Tally().value().states, 3);
  // Writes go on from the imported state.
  EXPECT_EQ(to->Update("b", "mari", At(300), 2, std::nullopt, Rename("Bee 3")).version, 3);

  Record broken{"z", "", {}};
  EXPECT_FALSE(to->Import(broken).ok());
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace server
