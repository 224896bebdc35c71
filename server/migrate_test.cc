/*
 * Tests the migrate command end to end with both a SQLite file and a PostgreSQL database as the
 * target. Fill builds a source through the service's own operations. MigrateCommand copies it, and
 * ExpectSame compares every listing, state and cached reply on both sides. Bytes snapshots the
 * source file before and after to show it is never written. Repeat runs check that nothing is
 * copied twice and that a target edited in between is left as it is. A table of bad invocations
 * checks exit statuses, messages and that no files appear.
 */
#include "server/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/rules/samples.h"
#include "server/service/service.h"
#include "testing/pg_cluster.h"
#include "server/store/sqlite.h"
#include "server/service/workspace.h"

namespace server {
namespace {

// The process ID keeps parallel test runs apart. Removing the folder first keeps leftovers from an
// earlier run from affecting counts.
std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("kaalukoda-migrate-test-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The whole file as raw bytes, so any write to the source shows up as a difference.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A database file as a service leaves it: the samples, an analysis created
// by mari and answered and edited by jaan, one created without an actor, a
// cached model reply.
void Fill(const std::string& path) {
  auto s = NewService(OpenStore(path).value(), Options{});
  // The three samples plus the two analyses created below make the 5 analyses the summaries
  // expect.
  ASSERT_EQ(SeedIfEmpty(*s->store).value(), 3);
  auto made = Create(*s, "Keelata energiajookide müük alla 18-aastastele, et vähendada tarbimist.", "mari", "");
  ASSERT_TRUE(made.ok()) << made.error().message;
  const std::string id = made->analysis.ID;
  ASSERT_FALSE(made->analysis.Questions.empty());
  auto answered = Answer(*s, id, "jaan", made->analysis.Questions[0].ID, "Umbes 30% noortest", 1);
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  auto edited = Edit(*s, id, "jaan", R"({"horizon":7})", 2);
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  ASSERT_TRUE(Create(*s, "Tõsta alkoholiaktsiisi kümne protsendi võrra järgmisel aastal.", "", "127.0.0.1").ok());
  // This is the single reply behind "vastuseid kopeeritud: 1", and ExpectSame reads it back under
  // the same key.
  ASSERT_TRUE(s->store->KeepReply("võti", "mudel", "{\"vastus\":1}").ok());
}

// Everything a reader of to can see equals what from shows.
void ExpectSame(Store& from, Store& to) {
  // Both the unfiltered listing and mari's own listing must match, so owners were carried over.
  EXPECT_EQ(to.List("").value(), from.List("").value());
  EXPECT_EQ(to.List("mari").value(), from.List("mari").value());
  const std::vector<std::string> ids = from.IDs().value();
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(to.Current(id).value(), from.Current(id).value());
    EXPECT_EQ(to.States(id).value(), from.States(id).value());
    // States returns a result holding an optional list; both layers are unwrapped here.
    const std::vector<Version> states = from.States(id).value().value();
    for (const auto& v : states) {
      EXPECT_EQ(to.StateDocument(id, v.Number).value(), from.StateDocument(id, v.Number).value());
    }
  }
  EXPECT_EQ(to.CachedReply("võti").value(), from.CachedReply("võti").value());
}

TEST(Migrate, CopiesEverythingOnceAndChangesNothingInTheSource) {
  const std::string dir = TempDir("copy");
  const std::string src = dir + "/allikas.db", dst = dir + "/siht.db";
  Fill(src);
  const std::string before = Bytes(src);
  std::string out, err;
  ASSERT_EQ(MigrateCommand({"--from", src, "--to", dst}, out, err), 0) << err;
  EXPECT_NE(out.find("Kopeeritud analüüse: 5 (olekuid 7)"), std::string::npos) << out;
  EXPECT_NE(out.find("Keelemudeli vastuseid kopeeritud: 1"), std::string::npos) << out;
  EXPECT_EQ(Bytes(src), before);
  {
    // The scope closes both stores before the next MigrateCommand reopens the same files.
    auto from = OpenSqlite(src, true).value();
    auto to = OpenStore(dst).value();
    ExpectSame(*from, *to);
  }

  // Again: nothing more is copied.
  out.clear();
  ASSERT_EQ(MigrateCommand({"--from", src, "--to", dst}, out, err), 0) << err;
  // The second run copies nothing, and all 5 analyses match by owner and states.
  EXPECT_NE(out.find("Kopeeritud analüüse: 0 (olekuid 0)\nJuba olemas, samad olekud: 5"), std::string::npos) << out;

  // An analysis changed in the target since is left as it is, and named.
  auto to = OpenStore(dst).value();
  // mari's analysis is edited in the target through a service so that its states differ from the
  // source.
  const std::string id = to->List("mari").value().front().ID;
  auto s = NewService(std::move(to), Options{});
  ASSERT_TRUE(Edit(*s, id, "jaan", R"({"horizon":9})", std::nullopt).ok());
  const auto kept = s->store->Current(id).value();
  // Resetting the service closes the target database before migrate opens it again.
  s.reset();
  out.clear();
  ASSERT_EQ(MigrateCommand({"--from", src, "--to", dst}, out, err), 0) << err;
  EXPECT_NE(out.find("jäeti muutmata: 1\n  " + id), std::string::npos) << out;
  // The target still holds the state from its own edit, not the source's.
  EXPECT_EQ(OpenStore(dst).value()->Current(id).value(), kept);
  EXPECT_EQ(Bytes(src), before);
}

TEST(Migrate, CopiesIntoPostgreSQL) {
  const std::string dir = TempDir("postgres");
  const std::string src = dir + "/allikas.db";
  Fill(src);
  const std::string before = Bytes(src);
  // A fresh database on the shared test cluster, so earlier runs leave nothing in it.
  const std::string url = pg_testing::NewDatabase(pg_testing::Shared()).value();
  std::string out, err;
  ASSERT_EQ(MigrateCommand({"--from", src, "--to", url}, out, err), 0) << err;
  EXPECT_NE(out.find("Kopeeritud analüüse: 5 (olekuid 7)"), std::string::npos) << out;
  // The URL may carry a password, so the output must not contain it.
  EXPECT_EQ(out.find(url), std::string::npos) << "the password is shown: " << out;
  {
    auto from = OpenSqlite(src, true).value();
    auto to = OpenStore(url).value();
    ExpectSame(*from, *to);
    // The service goes on writing there from the copied states.
    auto s = NewService(std::move(to), Options{});
    const std::string id = s->store->List("mari").value().front().ID;
    // Getting version 4 back after passing 3 shows that the copied states keep their numbers and
    // the service goes on from them.
    auto next = Edit(*s, id, "mari", R"({"horizon":5})", 3);
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next->version, 4);
  }
  out.clear();
  ASSERT_EQ(MigrateCommand({"--from", src, "--to", url}, out, err), 0) << err;
  // Only 4 now, because mari's analysis was edited in the target above and so no longer matches
  // the source.
  EXPECT_NE(out.find("Kopeeritud analüüse: 0 (olekuid 0)\nJuba olemas, samad olekud: 4"), std::string::npos) << out;
  EXPECT_EQ(Bytes(src), before);
}

TEST(Migrate, RefusesWhatItCannotCopy) {
  const std::string dir = TempDir("refuse");
  // An existing file that is not a database, for the "ei ole kasutatav" case.
  std::ofstream(dir + "/prugi.db") << "see ei ole andmebaas";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"no arguments", {}, 2, "anna nii --from kui ka --to"},
      {"unknown option", {"--kust", "a"}, 2, "tundmatu valik „--kust“"},
      {"value missing", {"--from"}, 2, "vajab ühe väärtuse"},
      {"source that is a URL", {"--from", "postgresql://x/y", "--to", dir + "/t.db"}, 2, "SQLite'i andmebaasi fail"},
      {"missing source", {"--from", dir + "/puudub.db", "--to", dir + "/t.db"}, 1, "ei ole olemas"},
      {"source not a database", {"--from", dir + "/prugi.db", "--to", dir + "/t.db"}, 1, "ei ole kasutatav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(MigrateCommand(c.args, out, err), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(out.empty());
  }
  // None of the refused invocations may create the missing source or the target.
  EXPECT_FALSE(std::filesystem::exists(dir + "/puudub.db"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/t.db"));
}

}  // namespace
}  // namespace server
