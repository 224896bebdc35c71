/*
 * Exercises the SQLite store on real files in per-test folders, often reaching past it with the
 * raw sqlite3 API to stage an older schema, a foreign or damaged file, a lock held by another
 * program or a removal cut short. Most tests write through the Store interface, close the store by
 * leaving a scope, and check what a reopen, a read-only open or a raw connection then sees.
 * ReadFile and Mode compare bytes and permission bits before and after an open, so a refused open
 * is shown to leave the file alone. The lock test relies on reads having a connection of their
 * own, apart from the writer's.
 */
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

// Returns the file's bytes, so a refused open can be shown to leave the file exactly as it was.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a folder of its own under a shared prefix, so files from one test never meet
// another's.
std::string TempDir(const std::string& name) { return fixtures::TempDir("kaalukoda-sqlite-test", name); }

// The inner scope destroys the store before the second open, so the document must have reached the
// file rather than staying in the first store's memory.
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
    // Dropping the column and setting user_version to 1 recreates the layout before editors, which
    // the next open must bring up to the current schema.
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE analyses DROP COLUMN editors; PRAGMA user_version=1;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  // The owner survives the migration and the editors start empty, since the dropped column had
  // nothing to carry over.
  EXPECT_EQ((*db)->AccessOf("x").value(), (Access{"alice", {}}));
  ASSERT_TRUE((*db)->SetEditors("x", {"bob"}).value());
  EXPECT_EQ((*db)->AccessOf("x").value(), (Access{"alice", {"bob"}}));
  EXPECT_TRUE((*db)->Document("x").value().has_value());
}

TEST(SqliteStore, RefusesFilesItCannotUseAndLeavesThemAlone) {
  std::string dir = TempDir("refuse");
  // Each case makes a file the store must refuse; the message has to contain message_part and the
  // file's bytes must not change.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path
    std::string message_part;
  } cases[] = {
      {"not a database",
       [&] {
         std::string p = dir + "/garbage.db";
         // Text with no SQLite header, so SQLite cannot read it as a database at all.
         std::ofstream(p) << std::string(5000, 'x');
         return p;
       },
       "ei ole kasutatav"},
      {"another program's database",
       [&] {
         // A valid SQLite file, but with a foreign table and no application id, so the store must
         // recognise it as someone else's rather than as a database of its own.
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
           // Two hundred 500-character entries spread the data over many pages, so the overwritten
           // bytes below fall inside stored content.
           for (int i = 0; i < 200; ++i) EXPECT_TRUE((*db)->Put(Named("id" + std::to_string(i), std::string(500, 'x'), i), "").ok());
         }
         // With the log files gone the next open reads the main file only, and no log can be
         // replayed over the damage.
         std::filesystem::remove(p + "-wal");
         std::filesystem::remove(p + "-shm");
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // The file's first bytes stay intact, so it still looks like SQLite and the damage is
         // found only when the store checks further in.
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
    // The same bytes prove a refused open neither converted the journal mode nor created any
    // table.
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST(SqliteStore, RefusesAReadOnlyFile) {
  // Root ignores the permission bits, so the open would succeed and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  std::string path = TempDir("readonly") + "/ro.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Put(Named("x", "Üks", 1), "").ok());
  }
  // With no write bit the open must fail at once rather than come up read-only and fail later at
  // the first write.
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
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(SqliteStore, MakesItsFilesForTheOwnerOnly) {
  // A umask of 022 would give 0644 by default; expecting 0600 shows the store narrows the modes
  // itself.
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
    // The -wal and -shm files exist only while a WAL connection is open, so they are checked while
    // db is still alive; a missing one reads as -1 and fails.
    for (std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(c.path + suffix), 0600) << suffix;
  }
  ::umask(before);
}

TEST(SqliteStore, NeedsAnExistingFolder) {
  std::string dir = TempDir("folder");
  // The missing folder must be refused and, as the next checks show, must not be created.
  auto db = OpenStore(dir + "/puudub/k.db");
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().message.find("kausta „" + dir + "/puudub“ ei ole olemas"), std::string::npos)
      << db.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir + "/puudub"));
  // The default place makes its own folder, for the owner only.
  ASSERT_TRUE(MakeDatabaseFolder(dir + "/a/kaalukoda/k.db").ok());
  // owner_all in MakeDatabaseFolder gives 0700 to the folder it creates.
  EXPECT_EQ(Mode(dir + "/a/kaalukoda"), 0700);
  EXPECT_TRUE(OpenStore(dir + "/a/kaalukoda/k.db").ok());
}

TEST(SqliteStore, TakesANameStartingWithFileAsAFileName) {
  std::string dir = TempDir("uri");
  // Back restores the working directory in its destructor, so an ASSERT that returns early still
  // leaves it as it was.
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
    // Reopening by the full path shows the data went into that literally named file.
    auto again = OpenStore(dir + "/" + c.name);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE((*again)->Document("x").value().has_value());
  }
}

TEST(SqliteStore, ReadsWhileAnotherProgramHoldsTheWriteLock) {
  // The other connection holds a write transaction open while reads and a write go through the
  // store.
  std::string path = TempDir("locked") + "/k.db";
  auto opened = OpenSqlite(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  SqliteStore& s = **opened;
  ASSERT_TRUE(s.Put(Named("x", "Üks", 10), "mari").ok());
  // The version seen before the other program's uncommitted insert; reads during the lock must
  // still report it.
  const std::uint64_t version = s.Version().value();

  // Another program: a write transaction held open.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once; row y stays uncommitted, and its column list has
  // to match the store's analyses table.
  ASSERT_EQ(sqlite3_exec(other,
                         "BEGIN IMMEDIATE; INSERT INTO analyses(id, owner, title, seeded, updated_s, updated_ns, "
                         "updated_off, doc) VALUES('y', '', 'Teine', 0, 20, 0, 0, '{}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Rolls back, so y never becomes visible, and closes the connection, freeing the lock for the
  // waiting writer.
  auto release = [&] {
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    other = nullptr;
  };

  // A write that waits for the lock, for longer than this test lasts.
  s.SetBusyTimeout(120000);
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    auto r = s.Put(Named("z", "Kolm", 30), "");
    written = true;
    return r.ok();
  });
  // Timing only: the reads should start after the write has already begun waiting for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it start waiting
  // The reads answer from the last commit while the write waits.
  auto reads = std::async(std::launch::async, [&] {
    auto doc = s.Document("x");
    auto list = s.List("");
    auto n = s.Count();
    auto v = s.Version();
    // Exactly one analysis, x: neither the other program's y nor the waiting z may show up.
    return doc.ok() && doc->has_value() && list.ok() && list->size() == 1 && (*list)[0].ID == "x" && n.ok() &&
           *n == 1 && v.ok() && *v == version;
  });
  // The 30-second bound makes the test fail instead of hang if the reads queue behind the blocked
  // writer.
  const bool answered = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the reads waited for the writer";
  // Still false here proves the write really was blocked while the reads answered.
  EXPECT_FALSE(written.load());
  release();
  EXPECT_TRUE(writer.get());
  // get() on a future that never finished would block, so the result is read only when it
  // answered.
  if (answered) {
    EXPECT_TRUE(reads.get());
  }

  // A write gives up after busy_ms with an Estonian message.
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // A second lock, this time over an uncommitted delete of every row.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM analyses;", nullptr, nullptr, nullptr), SQLITE_OK);
  // With 100 ms the write gives up quickly and reports the lock.
  s.SetBusyTimeout(100);
  auto refused = s.Put(Named("w", "Neli", 40), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("on lukus"), std::string::npos) << refused.error().message;
  // Two rows, x and z: the pending delete is not visible and the refused w was never written.
  EXPECT_EQ(s.Count().value(), 2);
  release();
}

TEST(SqliteStore, AFullSessionTableRefusesNewOnesAndForgetsNone) {
  auto db = OpenStore(":memory:");
  ASSERT_TRUE(db.ok());
  Store& s = **db;
  // Fills the table to kMaxSessions at time 1000; id7's last field is 1500, every other one's
  // 5000.
  for (size_t i = 0; i < kMaxSessions; ++i) {
    ASSERT_TRUE(s.PutSession("id" + std::to_string(i), Session{"c", true, "mari", i == 7 ? 1500.0 : 5000.0}, 1000)
                    .value());
  }
  // Nothing has expired at time 1000, so a new session is refused and, as checked next, none of
  // the kept ones is pushed out.
  EXPECT_FALSE(s.PutSession("uus", Session{"c", true, "jüri", 5000}, 1000).value());
  EXPECT_FALSE(s.GetSession("uus", 1000).value().has_value());
  for (size_t i : {size_t{0}, size_t{7}, kMaxSessions - 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(s.GetSession("id" + std::to_string(i), 1000).value().has_value());
  }
  // A kept one may be replaced; an expired one makes room for one more.
  EXPECT_TRUE(s.PutSession("id3", Session{"d", true, "mari", 5000}, 1000).value());
  // At time 2000 id7's 1500 has passed, which frees exactly one place: uus gets it and veel is
  // refused.
  EXPECT_TRUE(s.PutSession("uus", Session{"c", true, "jüri", 5000}, 2000).value());
  EXPECT_FALSE(s.PutSession("veel", Session{"c", true, "jüri", 5000}, 2000).value());
  EXPECT_EQ(s.GetSession("id3", 2000).value()->Csrf, "d");
}

}  // namespace
}  // namespace server

namespace server {
namespace {

using fixtures::Rename;

// A thousand states of a 20 KB analysis, each one answer longer: what the
// file takes, write-ahead log folded in.
TEST(SqliteStore, AThousandStatesOfA20KBAnalysisTakeUnder5MB) {
  // Stored whole, a thousand states of over 20 KB would take more than 20 MB, so a file under 5 MB
  // shows the states are packed.
  std::string path = TempDir("compact") + "/k.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto a = fixtures::Sizable("x", 20000);
    auto doc = (*db)->Put(a, "mari");
    ASSERT_TRUE(doc.ok());
    ASSERT_GE(doc->size(), 20000u);
    for (int i = 2; i <= 1000; ++i) {
      ASSERT_TRUE((*db)->Update("x", "mari", At(i), std::nullopt, std::nullopt, fixtures::Answer(i)).ok());
    }
  }
  // A raw connection folds the log into the main file and VACUUM drops free pages, so file_size
  // counts all the data and nothing else.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE); VACUUM;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  const auto size = std::filesystem::file_size(path);
  EXPECT_LT(size, 5u << 20) << size;
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  // State 1000, unpacked, must equal the current document, showing the packed chain reads back
  // exactly.
  auto last = (*db)->StateDocument("x", 1000).value();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (*db)->Document("x").value().value());
}

// A database as the service wrote it before states were packed: schema 1,
// every state a plain document.
std::string OldDatabase(const std::string& path, const std::vector<std::string>& docs) {
  // Builds the schema-1 layout by hand: the application id so it is taken as the store's own, no
  // editors column, and every state stored as plain text.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string sql =
      "PRAGMA application_id=" + std::to_string(kApplicationID) +
      "; CREATE TABLE analyses (id TEXT PRIMARY KEY NOT NULL, owner TEXT NOT NULL DEFAULT '', title TEXT NOT NULL,"
      " seeded INTEGER NOT NULL, updated_s INTEGER NOT NULL, updated_ns INTEGER NOT NULL,"
      " updated_off INTEGER NOT NULL, doc TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1);"
      "CREATE TABLE versions (analysis TEXT NOT NULL, number INTEGER NOT NULL, at_s INTEGER NOT NULL,"
      " at_ns INTEGER NOT NULL, at_off INTEGER NOT NULL, actor TEXT NOT NULL, change TEXT NOT NULL,"
      " doc TEXT NOT NULL, PRIMARY KEY(analysis, number));"
      "PRAGMA user_version=1;";
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  for (size_t i = 0; i < docs.size(); ++i) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO versions VALUES('x', ?1, 1, 0, 0, 'mari', 'Muudetud', ?2)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(i + 1));
    sqlite3_bind_text(s, 2, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  sqlite3_stmt* s = nullptr;
  // Nine values for nine columns: the analyses row holds the last document, and its version equals
  // the number of states.
  sqlite3_prepare_v2(raw, "INSERT INTO analyses VALUES('x', 'mari', 'Vana', 0, 1, 0, 0, ?1, ?2)", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, docs.back().data(), static_cast<int>(docs.back().size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(docs.size()));
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close(raw);
  return path;
}

TEST(SqliteStore, StatesWrittenBeforePackingStillRead) {
  // 40 plain states: state 33 is the key state that state 34 is packed against.
  std::vector<std::string> docs;
  Analysis a = fixtures::Sizable("x", 3000);
  for (int i = 1; i <= 40; ++i) {
    a.Title = "Vana " + std::to_string(i);
    docs.push_back(json::Write(a).value());
  }
  const std::string path = OldDatabase(TempDir("old") + "/k.db", docs);
  {
    // Read as it is, without being brought up to date (the migration's source).
    auto ro = OpenSqlite(path, true);
    ASSERT_TRUE(ro.ok()) << ro.error().message;
    EXPECT_EQ((*ro)->StateDocument("x", 7).value(), docs[6]);
    auto rec = (*ro)->Export("x").value();
    ASSERT_TRUE(rec.has_value());
    // Export gives plain documents, so the last one equals the last text written.
    EXPECT_EQ(rec->states.back().second, docs.back());
  }
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  Store& s = **db;
  // Spot checks at the first state, at the state the comment names as a key state, and at the
  // last.
  for (int n : {1, 33, 40}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(s.StateDocument("x", n).value(), docs[static_cast<size_t>(n - 1)]);
  }
  // expected 40 matches the current number, so this Update makes state 41, which is stored packed.
  auto next = s.Update("x", "mari", At(50), 40, std::nullopt, Rename("Uus"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  // from 12 builds the change on old plain state 12 instead of the current one, giving state 42.
  auto restored = s.Update("x", "mari", At(60), 41, 12, Rename("Vana 12 taas"));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(s.StateDocument("x", 41).value(), next->document);
  EXPECT_EQ(s.StateDocument("x", 42).value(), restored->document);
  // Export mixes old plain and new packed states but returns all 42 as plain documents.
  auto rec = s.Export("x").value();
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->states.size(), 42u);
  EXPECT_EQ(rec->states[5].second, docs[5]);
  EXPECT_EQ(rec->states[40].second, next->document);
  // The new states are packed; the old ones stay as they were.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(raw, "SELECT number, typeof(doc), substr(doc, 1, 1) FROM versions WHERE number IN (40, 41)",
                     -1, &q, nullptr);
  std::vector<std::string> kinds;
  while (sqlite3_step(q) == SQLITE_ROW) kinds.push_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  sqlite3_finalize(q);
  sqlite3_close(raw);
  // State 40, written before packing, is text; state 41, written by this store, is a blob.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "blob"}));
}

// A crash in the middle of a removal: the analysis gone, some of its states
// too. No reader sees the rest, and the next open removes it.
TEST(SqliteStore, ARemovalCutShortIsInvisibleAndFinishedAtTheNextOpen) {
  // A removal stopped part way must be invisible to readers and finished by the next writable
  // open.
  const std::string path = TempDir("cut") + "/k.db";
  {
    auto db = OpenStore(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE((*db)->Put(Named("x", "Pooleli", 1), "mari").ok());
    ASSERT_TRUE((*db)->Put(Named("y", "Jääb", 1), "mari").ok());
    for (int i = 2; i <= 300; ++i) {
      ASSERT_TRUE((*db)->Update("x", "mari", At(i), std::nullopt, std::nullopt, fixtures::Rename("n")).ok());
    }
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Repeats what a removal does first in one transaction (row gone, note in removals), then
  // deletes only states 1 to 64 and stops, leaving 236 of x's states.
  ASSERT_EQ(sqlite3_exec(raw,
                         "BEGIN; DELETE FROM analyses WHERE id = 'x'; INSERT INTO removals VALUES('x'); COMMIT;"
                         "DELETE FROM versions WHERE analysis = 'x' AND number <= 64;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  {
    // A read-only open leaves the unfinished removal alone, yet every read must treat x as absent.
    auto ro = OpenSqlite(path, true);
    ASSERT_TRUE(ro.ok()) << ro.error().message;
    EXPECT_FALSE((*ro)->States("x").value().has_value());
    EXPECT_FALSE((*ro)->StatesBefore("x", 200, 50).value().has_value());
    EXPECT_FALSE((*ro)->StateDocument("x", 200).value().has_value());
    // Tally still counts the 236 leftover rows of x plus y's single state.
    EXPECT_EQ((*ro)->Tally().value().states, 236 + 1);
  }
  // A writable open finishes the removal, so only y's one state remains.
  auto db = OpenStore(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ((*db)->Tally().value().states, 1);
  EXPECT_EQ((*db)->States("y").value()->size(), 1u);
  // The ID can be used again, its old states gone.
  ASSERT_TRUE((*db)->Put(Named("x", "Uus", 2), "mari").ok());
  EXPECT_EQ((*db)->States("x").value()->size(), 1u);
}

}  // namespace
}  // namespace server
