// What only a shared PostgreSQL database has: several stores (service
// instances) on one database, its schema, its outages and its URL.
#include "server/store/postgres.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "testing/pg_cluster.h"
#include "server/store/testing.h"

namespace server {
namespace {

using core::analysis::Analysis;
namespace json = core::base::json;
using fixtures::Named;
using fixtures::Rename;

// How long a test waits for a call before it calls it hung: far beyond any
// timeout of the store, so that it only ends a test that would never end.
constexpr auto kHung = std::chrono::seconds(120);

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = pg_testing::NewDatabase(pg_testing::Shared());
    ASSERT_TRUE(u.ok()) << u.error().message;
    url = *u;
  }
  std::unique_ptr<PostgresStore> Open(const PostgresOptions& o = {}) {
    auto db = OpenPostgres(url, o);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? std::move(*db) : nullptr;
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto r = pg_testing::Query(url, sql, params);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<std::vector<std::string>>{};
  }
  std::string url;
};

TEST_F(PostgresTest, TwoStoresSeeEachOthersWrites) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  const std::uint64_t before = b->Version().value();
  ASSERT_TRUE(a->Put(Named("x", "Üks", 100), "mari").ok());
  EXPECT_NE(b->Version().value(), before);
  EXPECT_EQ(json::Read<Analysis>(b->Document("x").value().value()).value().Title, "Üks");

  const std::uint64_t put = b->Version().value();
  ASSERT_TRUE(a->Update("x", "jaan", core::base::FromUnix(200), 1, std::nullopt, Rename("Kaks")).ok());
  EXPECT_NE(b->Version().value(), put);
  EXPECT_EQ(b->List("mari").value().front().Title, "Kaks");
  EXPECT_EQ(b->States("x").value()->size(), 2u);

  // b read the document before: it reads the new state, not the one it read.
  EXPECT_EQ(b->Current("x").value()->second, 2);
  EXPECT_EQ(json::Read<Analysis>(b->Document("x").value().value()).value().Title, "Kaks");

  const std::uint64_t updated = b->Version().value();
  EXPECT_TRUE(a->Remove("x", 2).ok());
  EXPECT_NE(b->Version().value(), updated);
  EXPECT_FALSE(b->Current("x").value().has_value());

  // The ID again, its state 1 again, another document: b reads the new one.
  ASSERT_TRUE(a->Put(Named("x", "Kolm", 300), "").ok());
  EXPECT_EQ(json::Read<Analysis>(b->Document("x").value().value()).value().Title, "Kolm");
  ASSERT_TRUE(a->Put(Named("x", "Neli", 300), "").ok());
  auto again = b->Current("x").value().value();
  EXPECT_EQ(again.second, 1);
  EXPECT_EQ(json::Read<Analysis>(again.first).value().Title, "Neli");
}

TEST_F(PostgresTest, ExpectedStateHoldsAcrossStores) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Put(Named("x", "", 100), "").ok());
  // Each round both stores change the state they both read: one lands.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t seen = a->Current("x").value()->second;
    auto write = [&](Store& s, char c) {
      return s.Update("x", std::string(1, c), core::base::FromUnix(200), seen, std::nullopt,
                      [c](Analysis& an) -> core::base::Result<std::string> {
                        an.Title += c;
                        return std::string("Lisatud");
                      });
    };
    auto one = std::async(std::launch::async, write, std::ref(*a), 'a');
    auto two = std::async(std::launch::async, write, std::ref(*b), 'b');
    auto x = one.get(), y = two.get();
    EXPECT_NE(x.ok(), y.ok());  // one lands, the other is refused
    const auto& lost = x.ok() ? y : x;
    EXPECT_EQ(lost.error(), core::base::Conflict(std::string(kChangedMeanwhile)));
  }
  auto current = b->Current("x").value().value();
  EXPECT_EQ(current.second, 1 + kRounds);
  EXPECT_EQ(json::Read<Analysis>(current.first).value().Title.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(a->States("x").value()->size(), static_cast<size_t>(1 + kRounds));
}

TEST_F(PostgresTest, CreationLimitAndSessionsHoldAcrossStores) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  // Three a minute, taken at once through both stores: three pass.
  constexpr int kTakers = 8;
  std::vector<std::future<std::int64_t>> takers;
  for (int i = 0; i < kTakers; ++i) {
    Store& s = i % 2 == 0 ? static_cast<Store&>(*a) : *b;
    takers.push_back(std::async(std::launch::async, [&s] { return s.TakeCreation("actor:mari", 1000, 3, 3).value(); }));
  }
  int passed = 0;
  for (auto& t : takers) passed += t.get() == 0;
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(b->TakeCreation("actor:mari", 1000, 3, 3).value(), 20);
  EXPECT_EQ(a->TakeCreation("actor:mari", 1020, 3, 3).value(), 0);

  Session s{"csrf", true, "mari", 2000};
  ASSERT_TRUE(a->PutSession("raw-session-id", s, 1000).ok());
  EXPECT_EQ(b->GetSession("raw-session-id", 1500).value(), s);
  // Kept under its SHA-256, never as itself.
  EXPECT_EQ(Query("SELECT count(*) FROM sessions WHERE key = $1 OR csrf = $1", {"raw-session-id"}),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM sessions WHERE key = encode(sha256($1::bytea), 'hex')", {"raw-session-id"}),
            (std::vector<std::vector<std::string>>{{"1"}}));
  ASSERT_TRUE(b->DropSession("raw-session-id").ok());
  EXPECT_FALSE(a->GetSession("raw-session-id", 1500).value().has_value());
}

TEST_F(PostgresTest, EveryInstanceSignsFormTokensWithTheSameKey) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->FormKey().size(), 64u);
  EXPECT_EQ(a->FormKey(), b->FormKey());
  EXPECT_EQ(Query("SELECT count(*) FROM form_key"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(PostgresTest, RefusesANewerSchemaAndChangesNothing) {
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put(Named("x", "Üks", 100), "").ok());
  }
  const std::string newer = std::to_string(kPostgresSchema + 1);
  Query("INSERT INTO kaalukoda_schema(version) VALUES($1)", {newer});
  std::vector<std::vector<std::string>> versions;
  for (int v = 1; v <= kPostgresSchema + 1; ++v) versions.push_back({std::to_string(v)});
  const char* kTables =
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY table_name";
  auto tables = Query(kTables);
  auto opened = OpenPostgres(url);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("uuema versiooni"), std::string::npos) << opened.error().message;
  EXPECT_NE(opened.error().message.find("skeem " + newer), std::string::npos) << opened.error().message;
  EXPECT_EQ(Query(kTables), tables);
  EXPECT_EQ(Query("SELECT version FROM kaalukoda_schema ORDER BY version"), versions);
  EXPECT_EQ(Query("SELECT id, title FROM analyses"), (std::vector<std::vector<std::string>>{{"x", "Üks"}}));
}

TEST_F(PostgresTest, WriteLimitHoldsAcrossStores) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  // Five a minute, taken at once through both stores: five pass.
  constexpr int kTakers = 12;
  std::vector<std::future<std::int64_t>> takers;
  for (int i = 0; i < kTakers; ++i) {
    Store& s = i % 2 == 0 ? static_cast<Store&>(*a) : *b;
    takers.push_back(std::async(std::launch::async, [&s] { return s.TakeWrite("x", "mari", 1000, 5, 5).value(); }));
  }
  int passed = 0;
  for (auto& t : takers) passed += t.get() == 0;
  EXPECT_EQ(passed, 5);
  EXPECT_EQ(b->TakeWrite("x", "mari", 1000, 5, 5).value(), 12);
  EXPECT_EQ(a->TakeWrite("x", "jaan", 1000, 5, 5).value(), 0);
}

TEST_F(PostgresTest, AThousandStatesOfA20KBAnalysisTakeUnder5MB) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(fixtures::Sizable("x", 20000), "mari").ok());
  for (int i = 2; i <= 1000; ++i) {
    ASSERT_TRUE(db->Update("x", "mari", fixtures::At(i), std::nullopt, std::nullopt, fixtures::Answer(i)).ok());
  }
  Query("VACUUM FULL versions");
  auto size = Query("SELECT pg_total_relation_size('versions')");
  ASSERT_EQ(size.size(), 1u);
  EXPECT_LT(std::stoll(size[0][0]), 5 << 20) << size[0][0];
  EXPECT_EQ(db->StateDocument("x", 1000).value(), db->Document("x").value());
}

TEST_F(PostgresTest, StatesWrittenBeforePackingStillRead) {
  // The schema as it was before packing, with plain states, brought up to date at open.
  auto made = pg_testing::Query(url,
                                "CREATE TABLE kaalukoda_schema (version integer PRIMARY KEY, applied_at timestamptz "
                                "NOT NULL DEFAULT now())",
                                {});
  ASSERT_TRUE(made.ok()) << made.error().message;
  {
    auto db = Open();  // every step at once; the last one is then undone by hand
    ASSERT_TRUE(db);
  }
  Query("DELETE FROM kaalukoda_schema WHERE version > $1", {std::to_string(kPostgresSchema - 1)});
  Query("DROP TABLE write_limits");
  Query("DROP TABLE removals");
  Query("ALTER TABLE versions ALTER COLUMN doc TYPE text USING convert_from(doc, 'UTF8')");
  Analysis a = fixtures::Sizable("x", 3000);
  std::vector<std::string> docs;
  for (int i = 1; i <= 40; ++i) {
    a.Title = "Vana " + std::to_string(i);
    docs.push_back(json::Write(a).value());
    Query("INSERT INTO versions VALUES('x', $1, 1, 0, 0, 'mari', 'Muudetud', $2)", {std::to_string(i), docs.back()});
  }
  Query("INSERT INTO analyses VALUES('x', 'mari', 'Vana', false, 1, 0, 0, $1, 40)", {docs.back()});
  auto db = Open();
  ASSERT_TRUE(db);
  for (int n : {1, 33, 40}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(db->StateDocument("x", n).value(), docs[static_cast<size_t>(n - 1)]);
  }
  auto next = db->Update("x", "mari", fixtures::At(50), 40, std::nullopt, Rename("Uus"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  auto restored = db->Update("x", "mari", fixtures::At(60), 41, 12, Rename("Vana 12 taas"));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(db->StateDocument("x", 41).value(), next->document);
  EXPECT_EQ(db->StateDocument("x", 42).value(), restored->document);
  auto rec = db->Export("x").value();
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->states.size(), 42u);
  EXPECT_EQ(rec->states[5].second, docs[5]);
}

TEST_F(PostgresTest, ARemovalCutShortIsInvisibleAndFinishedAtTheNextOpen) {
  {
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put(Named("x", "Pooleli", 1), "mari").ok());
    ASSERT_TRUE(db->Put(Named("y", "Jääb", 1), "mari").ok());
    for (int i = 2; i <= 200; ++i) {
      ASSERT_TRUE(db->Update("x", "mari", fixtures::At(i), std::nullopt, std::nullopt, Rename("n")).ok());
    }
  }
  auto running = Open();
  ASSERT_TRUE(running);
  Query("DELETE FROM analyses WHERE id = 'x'");
  Query("INSERT INTO removals VALUES('x')");
  Query("DELETE FROM versions WHERE analysis = 'x' AND number <= 64");
  EXPECT_FALSE(running->States("x").value().has_value());
  EXPECT_FALSE(running->StatesBefore("x", 150, 50).value().has_value());
  EXPECT_FALSE(running->StateDocument("x", 100).value().has_value());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(Query("SELECT count(*) FROM versions"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM removals"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_FALSE(db->States("x").value().has_value());
}

TEST_F(PostgresTest, StoresOpeningAnEmptyDatabaseTogetherMigrateOnce) {
  constexpr int kStores = 4;
  std::vector<std::future<core::base::Result<std::unique_ptr<PostgresStore>>>> opening;
  for (int i = 0; i < kStores; ++i) {
    opening.push_back(std::async(std::launch::async, [this] { return OpenPostgres(url); }));
  }
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (auto& o : opening) {
    auto db = o.get();
    ASSERT_TRUE(db.ok()) << db.error().message;
    stores.push_back(std::move(*db));
  }
  std::vector<std::vector<std::string>> versions;
  for (int v = 1; v <= kPostgresSchema; ++v) versions.push_back({std::to_string(v)});
  EXPECT_EQ(Query("SELECT version FROM kaalukoda_schema ORDER BY version"), versions);
  ASSERT_TRUE(stores[0]->Put(Named("x", "Üks", 100), "").ok());
  for (auto& s : stores) EXPECT_EQ(s->Count().value(), 1);
}

// Starts the shared cluster again when a test that stopped it ends, however it ends.
struct Restarts {
  pg_testing::Cluster& c;
  ~Restarts() {
    if (!c.running) {
      EXPECT_TRUE(pg_testing::Restart(c).ok());
    }
  }
};

TEST_F(PostgresTest, FailsWhileTheServerIsDownAndRecoversByItself) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(Named("x", "Üks", 100), "").ok());
  ASSERT_TRUE(db->Current("x").ok());  // a pooled connection that the stop breaks
  auto& cluster = pg_testing::Shared();
  Restarts restart{cluster};
  ASSERT_TRUE(pg_testing::Stop(cluster).ok());

  struct Case {
    std::string name;
    std::function<std::string()> call;  // the error message, "" when it succeeded
  } cases[] = {
      {"Current", [&] { auto r = db->Current("x"); return r.ok() ? "" : r.error().message; }},
      {"List", [&] { auto r = db->List(""); return r.ok() ? "" : r.error().message; }},
      {"Version", [&] { auto r = db->Version(); return r.ok() ? "" : r.error().message; }},
      {"Put", [&] { auto r = db->Put(Named("y", "Kaks", 100), ""); return r.ok() ? "" : r.error().message; }},
      {"Update",
       [&] {
         auto o = db->Update("x", "", core::base::FromUnix(200), std::nullopt, std::nullopt, Rename("Ei"));
         if (o.ok()) return std::string("õnnestus");
         return o.error().kind == core::base::ErrorKind::kUnavailable ? o.error().message : "liik ei ole kUnavailable";
       }},
      {"TakeCreation",
       [&] { auto r = db->TakeCreation("a", 1000, 30, 30); return r.ok() ? "" : r.error().message; }},
      {"Ping", [&] { auto r = db->Ping(); return r.ok() ? "" : r.error().message; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, c.call);
    ASSERT_EQ(call.wait_for(kHung), std::future_status::ready);
    std::string message = call.get();
    EXPECT_NE(message.find("ei saa ühendust"), std::string::npos) << message;
    EXPECT_EQ(message.find(cluster.password), std::string::npos) << message;
    EXPECT_TRUE(db->Unreachable());
  }
  EXPECT_EQ(db->Pool().in_use, 0);

  ASSERT_TRUE(pg_testing::Restart(cluster).ok());
  auto doc = db->Document("x");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_TRUE(doc->has_value());
  EXPECT_FALSE(db->Unreachable());
  EXPECT_TRUE(db->Update("x", "", core::base::FromUnix(200), 1, std::nullopt, Rename("Kaks")).ok());

  // A restart between two calls: the next call does not fail on the
  // connection that the restart closed.
  ASSERT_TRUE(pg_testing::Stop(cluster).ok());
  ASSERT_TRUE(pg_testing::Restart(cluster).ok());
  auto again = db->Current("x");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ((*again)->second, 2);
}

TEST_F(PostgresTest, AServerThatStopsAnsweringFailsACallWithinItsDeadline) {
  PostgresOptions quick;
  quick.statement_timeout_ms = 200;  // the call gives up 5 s after it
  auto db = Open(quick);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(Named("x", "Üks", 100), "").ok());
  // The server process of the store's connection stops, as behind a cut
  // network: it neither answers nor closes.
  auto pids = Query("SELECT pid FROM pg_stat_activity WHERE application_name = 'kaalukoda-server' AND "
                    "datname = current_database()");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = std::stoi(pids[0][0]);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto call = std::async(std::launch::async, [&] { return db->Current("x"); });
  const bool ended = call.wait_for(kHung) == std::future_status::ready;
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(ended);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("ei vasta"), std::string::npos) << r.error().message;
  EXPECT_TRUE(db->Unreachable());
  auto again = db->Current("x");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_FALSE(db->Unreachable());
}

TEST_F(PostgresTest, ForgetsRefilledLimitsAndExpiredSessions) {
  auto db = Open();
  ASSERT_TRUE(db);
  constexpr int kEach = 100;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(db->TakeCreation("vana" + std::to_string(i), 1000, 60, 2).value(), 0);
    ASSERT_TRUE(db->PutSession("vana" + std::to_string(i), Session{"c", false, "", 1500}, 1000).ok());
  }
  // Later, when the first ones have refilled and expired, others come.
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(db->TakeCreation("uus" + std::to_string(i), 5000, 60, 2).value(), 0);
    ASSERT_TRUE(db->PutSession("uus" + std::to_string(i), Session{"c", false, "", 9000}, 5000).ok());
  }
  EXPECT_EQ(Query("SELECT count(*) FROM creation_limits WHERE at < 5000"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM sessions WHERE expires < 5000"), (std::vector<std::vector<std::string>>{{"0"}}));
  // A bucket still refilling is kept.
  EXPECT_EQ(db->TakeCreation("uus1", 5000, 60, 2).value(), 0);
  EXPECT_EQ(db->TakeCreation("uus1", 5000, 60, 2).value(), 1);
}

// A prune that the database refuses leaves the creation it follows in place;
// every failure is counted, only the first one logged, without the password.
TEST_F(PostgresTest, CountsFailedPrunesAndLogsTheFirst) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::vector<std::string> log;
  db->SetLog([&](std::string_view line) { log.emplace_back(line); });
  Query("CREATE FUNCTION no_delete() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'kustutamine keelatud'; END $$");
  Query("CREATE TRIGGER no_delete BEFORE DELETE ON creation_limits FOR EACH STATEMENT EXECUTE FUNCTION no_delete()");
  // Every 64th creation prunes: three of them in 3 × 64.
  for (int i = 0; i < 3 * 64; ++i) {
    auto wait = db->TakeCreation("tegija" + std::to_string(i), 1000, 60, 2);
    ASSERT_TRUE(wait.ok()) << wait.error().message;
    ASSERT_EQ(*wait, 0);
  }
  EXPECT_EQ(Query("SELECT count(*) FROM creation_limits"), (std::vector<std::vector<std::string>>{{"192"}}));
  EXPECT_EQ(db->Pool().prune_errors, 3u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("kustutamine keelatud"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("kaalukoda_store_prune_errors_total"), std::string::npos) << log[0];
  for (const auto& secret : db->Secrets()) EXPECT_EQ(log[0].find(secret), std::string::npos) << log[0];
  // The store's calls go on working.
  EXPECT_EQ(db->TakeCreation("tegija0", 1000, 60, 2).value(), 0);
  EXPECT_FALSE(db->Unreachable());
}

TEST_F(PostgresTest, WaitsForAFreeConnectionOnlySoLong) {
  PostgresOptions one;
  one.pool_size = 1;
  one.pool_wait_ms = 200;
  auto db = Open(one);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(Named("x", "Üks", 100), "").ok());
  // An update whose change waits holds the only connection.
  std::promise<void> inside, go_on;
  auto holder = std::async(std::launch::async, [&] {
    return db->Update("x", "", core::base::FromUnix(200), std::nullopt, std::nullopt,
                      [&](Analysis& a) -> core::base::Result<std::string> {
                        inside.set_value();
                        go_on.get_future().wait();
                        a.Title = "Kaks";
                        return std::string("Pealkiri");
                      });
  });
  inside.get_future().wait();
  EXPECT_EQ(db->Pool().in_use, 1);
  auto r = db->Current("x");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("kasutusel"), std::string::npos) << r.error().message;
  EXPECT_FALSE(db->Unreachable());
  go_on.set_value();
  EXPECT_TRUE(holder.get().ok());
  EXPECT_EQ(db->Current("x").value()->second, 2);
  EXPECT_EQ(db->Pool().size, 1);
}

TEST_F(PostgresTest, KeepsThePasswordOutOfNamesAndMessages) {
  struct Case {
    std::string url, name;
  } redacted[] = {
      {"postgresql://mari:salajane@db.example:5432/kk", "postgresql://mari@db.example:5432/kk"},
      {"postgres://mari:sala@jane@db/kk?sslmode=require", "postgres://mari@jane@db/kk?sslmode=require"},
      {"postgresql://db/kk?user=mari&password=salajane&sslmode=verify-full",
       "postgresql://db/kk?user=mari&sslmode=verify-full"},
      {"postgresql://db/kk?pass%77ord=salajane", "postgresql://db/kk"},
      {"postgresql://mari@h1:5432,h2:5433/kk", "postgresql://mari@h1:5432,h2:5433/kk"},
      {"postgresql://", "postgresql://"},
  };
  for (const auto& c : redacted) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.name);
  }

  auto& cluster = pg_testing::Shared();
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Name().find(cluster.password), std::string::npos);
  EXPECT_NE(db->Name().find(cluster.user + "@127.0.0.1"), std::string::npos) << db->Name();

  const std::string port = std::to_string(cluster.port);
  struct Refused {
    std::string name, url, secret;
  } refused[] = {
      {"wrong password", "postgresql://kaalukoda:Vale-Parool-77@127.0.0.1:" + port + "/postgres?sslmode=disable",
       "Vale-Parool-77"},
      {"no such database", pg_testing::URL(cluster, "puudub"), cluster.password},
      {"password parameter", "postgresql://kaalukoda@127.0.0.1:" + port + "/puudub?password=" + cluster.password,
       cluster.password},
      {"broken escape in the password", "postgresql://kaalukoda:Pa%zzrool@127.0.0.1:" + port + "/postgres",
       "Pa%zzrool"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = OpenPostgres(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find(c.secret), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(RedactURL(c.url).substr(0, 20)), std::string::npos) << r.error().message;
  }
}

TEST_F(PostgresTest, IdsThatLookLikeSqlOrHoldNulAreJustIds) {
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put(Named("a", "Aa", 100), "").ok());
  const std::string sql_like[] = {"x'; DROP TABLE analyses; --", "' OR '1'='1", "%", "_", "$1", "\\"};
  for (const auto& id : sql_like) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(db->Put(Named(id, "Imelik", 100), "").ok());
    EXPECT_EQ(json::Read<Analysis>(db->Document(id).value().value()).value().ID, id);
  }
  EXPECT_EQ(db->Count().value(), 1 + static_cast<std::int64_t>(std::size(sql_like)));

  // Texts PostgreSQL cannot hold name nothing; "a\0b" is not "a".
  const std::string none[] = {std::string("a\0b", 3), std::string("a\0", 2), "\xff\xfe", "a\xc3"};
  for (const auto& id : none) {
    SCOPED_TRACE(testing::PrintToString(id));
    EXPECT_FALSE(db->Current(id).value().has_value());
    EXPECT_FALSE(db->States(id).value().has_value());
    EXPECT_FALSE(db->StateDocument(id, 1).value().has_value());
    EXPECT_FALSE(db->Export(id).value().has_value());
    EXPECT_FALSE(db->CachedReply(id).value().has_value());
    EXPECT_EQ(db->Update(id, "", core::base::FromUnix(200), std::nullopt, std::nullopt, Rename("Ei")).error().kind, core::base::ErrorKind::kNotFound);
    EXPECT_EQ(db->Remove(id, std::nullopt).error().kind, core::base::ErrorKind::kNotFound);
    EXPECT_TRUE(db->List(id).value().empty());
    auto put = db->Put(Named(id, "Ei", 100), "");
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error().message.find("UTF-8"), std::string::npos) << put.error().message;
  }
  auto title = db->Put(Named("b", std::string("B\0b", 3), 100), "");
  EXPECT_FALSE(title.ok());
  EXPECT_EQ(json::Read<Analysis>(db->Document("a").value().value()).value().Title, "Aa");
  EXPECT_EQ(db->States("a").value()->size(), 1u);
}

}  // namespace
}  // namespace server
