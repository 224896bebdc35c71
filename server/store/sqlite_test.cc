#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "server/store/sqlite.h"
#include "server/store/testing.h"

namespace server {
namespace {

using core::analysis::Analysis;
namespace json = core::base::json;
using fixtures::At;
using fixtures::Named;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir(const std::string& name) { return fixtures::TempDir("kaalukoda-sqlite-test", name); }

TEST(SqliteStore, KeepsAnalysesAcrossReopen) {
  std::string path = TempDir("reopen") + "/k.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE((*db)->Put(Named("x", "Püsib", 1), "").ok());
  }
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE((*db)->Document("x").value().has_value());
}

TEST(SqliteStore, ADatabaseWithoutEditorsIsBroughtUpToDate) {
  std::string path = TempDir("editors") + "/k.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE((*db)->Put(Named("x", "Vana", 1), "alice").ok());
  }
  {
    // The file as the schema before editors left it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE analyses DROP COLUMN editors; PRAGMA user_version=1;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ((*db)->AccessOf("x").value(), (Access{"alice", {}}));
  ASSERT_TRUE((*db)->SetEditors("x", {"bob"}).value());
  EXPECT_EQ((*db)->AccessOf("x").value(), (Access{"alice", {"bob"}}));
  EXPECT_TRUE((*db)->Document("x").value().has_value());
}

TEST(SqliteStore, RefusesFilesItCannotUseAndLeavesThemAlone) {
  std::string dir = TempDir("refuse");
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path
    std::string message_part;
  } cases[] = {
      {"not a database",
       [&] {
         std::string p = dir + "/garbage.db";
         std::ofstream(p) << std::string(5000, 'x');
         return p;
       },
       "ei ole kasutatav"},
      {"another program's database",
       [&] {
         std::string p = dir + "/other.db";
         // An SQLite database with a foreign table and no application id.
         sqlite3* raw = nullptr;
         sqlite3_open(p.c_str(), &raw);
         sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
         sqlite3_close(raw);
         return p;
       },
       "teine programm"},
      {"damaged database",
       [&] {
         std::string p = dir + "/damaged.db";
         {
           auto db = OpenStore(p);
           for (int i = 0; i < 200; ++i) (*db)->Put(Named("id" + std::to_string(i), std::string(500, 'x'), i), "");
         }
         std::filesystem::remove(p + "-wal");
         std::filesystem::remove(p + "-shm");
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 100);
         f << std::string(3000, '\x5a');
         return p;
       },
       "ei ole kasutatav"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    std::string before = ReadFile(path);
    auto db = OpenStore(path);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find(c.message_part), std::string::npos) << db.error().message;
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST(SqliteStore, RefusesAReadOnlyFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  std::string path = TempDir("readonly") + "/ro.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Put(Named("x", "Üks", 1), "").ok());
  }
  chmod(path.c_str(), 0444);
  std::string before = ReadFile(path);
  auto db = OpenStore(path);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().message.find("ei saa kirjutada"), std::string::npos) << db.error().message;
  EXPECT_EQ(ReadFile(path), before);
}

// The permission bits of a file, or -1 when it does not exist.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(SqliteStore, MakesItsFilesForTheOwnerOnly) {
  const mode_t before = ::umask(022);
  std::string dir = TempDir("modes");
  struct Case {
    std::string name, path;
  } cases[] = {
      {"absolute path", dir + "/k.db"},
      {"folder of its own", dir + "/kaust/k.db"},
  };
  std::filesystem::create_directories(dir + "/kaust");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenStore(c.path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE((*db)->Put(Named("x", "Üks", 1), "").ok());
    ASSERT_TRUE((*db)->Document("x").value().has_value());
    for (std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(c.path + suffix), 0600) << suffix;
  }
  ::umask(before);
}

TEST(SqliteStore, NeedsAnExistingFolder) {
  std::string dir = TempDir("folder");
  auto db = OpenStore(dir + "/puudub/k.db");
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().message.find("kausta „" + dir + "/puudub“ ei ole olemas"), std::string::npos)
      << db.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir + "/puudub"));
  // The default place makes its own folder, for the owner only.
  ASSERT_TRUE(MakeDatabaseFolder(dir + "/a/kaalukoda/k.db").ok());
  EXPECT_EQ(Mode(dir + "/a/kaalukoda"), 0700);
  EXPECT_TRUE(OpenStore(dir + "/a/kaalukoda/k.db").ok());
}

TEST(SqliteStore, TakesANameStartingWithFileAsAFileName) {
  std::string dir = TempDir("uri");
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{std::filesystem::current_path()};
  std::filesystem::current_path(dir);
  struct Case {
    std::string name;
  } cases[] = {{"file:u.db?mode=memory"}, {"file:v.db"}, {"file::memory:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = OpenStore(c.name);
      ASSERT_TRUE(db.ok()) << db.error().message;
      ASSERT_TRUE((*db)->Put(Named("x", "Üks", 1), "").ok());
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + c.name));
    auto again = OpenStore(dir + "/" + c.name);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE((*again)->Document("x").value().has_value());
  }
}

TEST(SqliteStore, ReadsWhileAnotherProgramHoldsTheWriteLock) {
  std::string path = TempDir("locked") + "/k.db";
  auto opened = OpenSqlite(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  SqliteStore& s = **opened;
  ASSERT_TRUE(s.Put(Named("x", "Üks", 10), "mari").ok());
  const std::uint64_t version = s.Version().value();

  // Another program: a write transaction held open.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "BEGIN IMMEDIATE; INSERT INTO analyses(id, owner, title, seeded, updated_s, updated_ns, "
                         "updated_off, doc) VALUES('y', '', 'Teine', 0, 20, 0, 0, '{}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto release = [&] {
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    other = nullptr;
  };

  // A write that waits for the lock, for longer than this test lasts.
  s.busy_ms = 120000;
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    auto r = s.Put(Named("z", "Kolm", 30), "");
    written = true;
    return r.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it start waiting
  // The reads answer from the last commit while the write waits.
  auto reads = std::async(std::launch::async, [&] {
    auto doc = s.Document("x");
    auto list = s.List("");
    auto n = s.Count();
    auto v = s.Version();
    return doc.ok() && doc->has_value() && list.ok() && list->size() == 1 && (*list)[0].ID == "x" && n.ok() &&
           *n == 1 && v.ok() && *v == version;
  });
  const bool answered = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the reads waited for the writer";
  EXPECT_FALSE(written.load());
  release();
  EXPECT_TRUE(writer.get());
  if (answered) {
    EXPECT_TRUE(reads.get());
  }

  // A write gives up after busy_ms with an Estonian message.
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM analyses;", nullptr, nullptr, nullptr), SQLITE_OK);
  s.busy_ms = 100;
  auto refused = s.Put(Named("w", "Neli", 40), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("on lukus"), std::string::npos) << refused.error().message;
  EXPECT_EQ(s.Count().value(), 2);
  release();
}

TEST(SqliteStore, AFullSessionTableRefusesNewOnesAndForgetsNone) {
  auto db = OpenStore(":memory:");
  ASSERT_TRUE(db.ok());
  Store& s = **db;
  for (size_t i = 0; i < kMaxSessions; ++i) {
    ASSERT_TRUE(s.PutSession("id" + std::to_string(i), Session{"c", true, "mari", i == 7 ? 1500.0 : 5000.0}, 1000)
                    .value());
  }
  EXPECT_FALSE(s.PutSession("uus", Session{"c", true, "jüri", 5000}, 1000).value());
  EXPECT_FALSE(s.GetSession("uus", 1000).value().has_value());
  for (size_t i : {size_t{0}, size_t{7}, kMaxSessions - 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(s.GetSession("id" + std::to_string(i), 1000).value().has_value());
  }
  // A kept one may be replaced; an expired one makes room for one more.
  EXPECT_TRUE(s.PutSession("id3", Session{"d", true, "mari", 5000}, 1000).value());
  EXPECT_TRUE(s.PutSession("uus", Session{"c", true, "jüri", 5000}, 2000).value());
  EXPECT_FALSE(s.PutSession("veel", Session{"c", true, "jüri", 5000}, 2000).value());
  EXPECT_EQ(s.GetSession("id3", 2000).value()->Csrf, "d");
}

}  // namespace
}  // namespace server
