// The workspace's sessions through the real program, on SQLite and on
// PostgreSQL: visitors without a cookie store nothing, so that a flood of them
// ends nobody's session and voids no form token, and a full session table
// refuses a new sign-in instead of ending someone else's session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/pg_cluster.h"
#include "tests/cli_harness.h"
#include "testing/loopback_http.h"
#include "testing/server_process.h"

namespace {

namespace http = tests::http;
namespace pg = server::pg_testing;

// More visitors than the 10,000 sessions a store keeps.
constexpr int kFlood = 10050;

// The cookie a reply sets ("kaalukoda_sessioon=…"), or "".
std::string CookieOf(const http::Response& r) {
  const std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

std::string CsrfOf(const std::string& body) {
  static const std::regex token("name=\"csrf\" value=\"([0-9a-f]+)\"");
  std::smatch m;
  return std::regex_search(body, m, token) ? std::string(m[1]) : std::string();
}

// The resident memory of process pid in KiB (VmRSS), 0 when unknown.
long ResidentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

class Sessions : public ::testing::TestWithParam<std::string> {
 protected:
  bool postgres() const { return GetParam() == "Postgres"; }
  // The --db value: a fresh PostgreSQL database, or an SQLite one in memory.
  std::string Database() {
    if (!postgres()) return ":memory:";
    auto made = pg::NewDatabase(pg::Shared());
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    db = made.ok() ? *made : "";
    return db;
  }
  // The sessions the PostgreSQL database holds.
  std::string StoredSessions() {
    auto rows = pg::Query(db, "SELECT count(*) FROM sessions");
    return rows.ok() && !rows->empty() ? (*rows)[0][0] : "?";
  }
  // kFlood GET /sisene without a cookie over one connection; the statuses other
  // than expected, with the time taken and the memory before and after printed.
  int Flood(tests::ServerProcess& server, int expected) {
    http::Conn visitor(server.url);
    const long before = ResidentKiB(server.pid);
    const auto start = std::chrono::steady_clock::now();
    int other = 0;
    for (int i = 0; i < kFlood; ++i) other += visitor.Do("GET", "/sisene").status != expected;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ flood    ] %s: %d GET /sisene without a cookie in %.2f s; VmRSS %ld → %ld KiB%s\n",
                GetParam().c_str(), kFlood, took, before, ResidentKiB(server.pid),
                postgres() ? ("; sessions stored: " + StoredSessions()).c_str() : "");
    return other;
  }
  std::string db;
};

TEST_P(Sessions, AFloodOfVisitorsEndsNoSignedInSession) {
  tests::TempDir dir;
  const std::string users = dir / "kasutajad.json";
  tests::Run added = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"user", "add", "bob", "--users", users},
                                       {}, 30);
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string token = added.out.substr(0, 64);
  auto server = tests::StartServer({"--db", Database(), "--users", users});
  ASSERT_TRUE(server.ok()) << server.error().message;

  http::Conn bob((*server)->url);
  http::Response form = bob.Do("GET", "/sisene");
  ASSERT_EQ(form.status, 200);
  http::Response in = bob.Do("POST", "/sisene", "csrf=" + CsrfOf(form.body) + "&votti=" + token,
                             {"Cookie: " + CookieOf(form)});
  ASSERT_EQ(in.status, 303) << in.body;
  const std::string session = "Cookie: " + CookieOf(in);
  http::Response home = bob.Do("GET", "/", "", {session});
  ASSERT_EQ(home.status, 200);
  if (postgres()) {
    EXPECT_EQ(StoredSessions(), "1");
  }

  EXPECT_EQ(Flood(**server, 200), 0);

  // bob is still signed in and his forms still work; nothing new was stored.
  home = bob.Do("GET", "/", "", {session});
  ASSERT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("<strong>bob</strong>"), std::string::npos);
  http::Response made = bob.Do("POST", "/analuus",
                               "csrf=" + CsrfOf(home.body) + "&idee=Keelata+energiajookide+m%C3%BC%C3%BCk+noortele",
                               {session});
  EXPECT_EQ(made.status, 303) << made.body;
  if (postgres()) {
    EXPECT_EQ(StoredSessions(), "1");
  }
}

TEST_P(Sessions, AFloodOfVisitorsVoidsNoFormToken) {
  auto server = tests::StartServer({"--db", Database()});
  ASSERT_TRUE(server.ok()) << server.error().message;
  http::Conn user((*server)->url);
  http::Response home = user.Do("GET", "/");
  ASSERT_EQ(home.status, 200);
  const std::string cookie = "Cookie: " + CookieOf(home), csrf = CsrfOf(home.body);
  ASSERT_FALSE(csrf.empty());

  EXPECT_EQ(Flood(**server, 303), 0);

  const std::string idea = "&idee=Keelata+energiajookide+m%C3%BC%C3%BCk+noortele";
  EXPECT_EQ(user.Do("POST", "/analuus", "csrf=" + csrf + idea, {cookie}).status, 303);
  // The token is bound to its cookie: without it, or beside another, it is refused.
  EXPECT_EQ(user.Do("POST", "/analuus", "csrf=" + csrf + idea).status, 403);
  EXPECT_EQ(user.Do("POST", "/analuus", "csrf=" + csrf + idea, {"Cookie: kaalukoda_sessioon=" + std::string(64, 'a')})
                .status,
            403);
  if (postgres()) {
    EXPECT_EQ(StoredSessions(), "0");
  }
}

// A full table refuses the next sign-in and keeps every session it holds; the
// expired ones make room again.
TEST(SessionsOnPostgres, AFullTableRefusesASignInAndEndsNoSession) {
  tests::TempDir dir;
  const std::string users = dir / "kasutajad.json";
  tests::Run added = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"user", "add", "bob", "--users", users},
                                       {}, 30);
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string token = added.out.substr(0, 64);
  auto db = pg::NewDatabase(pg::Shared());
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto server = tests::StartServer({"--db", *db, "--users", users});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::string fill =
      "INSERT INTO sessions SELECT 'k' || n, 'c', true, 'bob', extract(epoch FROM now()) + $1::float8 "
      "FROM generate_series(1, 10000) n";
  ASSERT_TRUE(pg::Query(*db, fill, {"3600"}).ok());
  auto count = [&] {
    return pg::Query(*db, "SELECT count(*) FROM sessions WHERE expires > extract(epoch FROM now())").value()[0][0];
  };

  http::Conn bob((*server)->url);
  auto signIn = [&] {
    http::Response form = bob.Do("GET", "/sisene");
    return bob.Do("POST", "/sisene", "csrf=" + CsrfOf(form.body) + "&votti=" + token, {"Cookie: " + CookieOf(form)});
  };
  http::Response full = signIn();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After"), "60");
  EXPECT_NE(full.body.find("Sisse on loginud liiga palju kasutajaid ja uut seanssi ei saa praegu luua."),
            std::string::npos)
      << full.body;
  EXPECT_EQ(count(), "10000");

  ASSERT_TRUE(pg::Query(*db, "UPDATE sessions SET expires = 1 WHERE key = 'k1'").ok());
  http::Response in = signIn();
  EXPECT_EQ(in.status, 303) << in.body;
  EXPECT_EQ(bob.Do("GET", "/", "", {"Cookie: " + CookieOf(in)}).status, 200);
  EXPECT_EQ(count(), "10000");
  EXPECT_EQ(pg::Query(*db, "SELECT count(*) FROM sessions WHERE key = 'k2'").value()[0][0], "1");
}

INSTANTIATE_TEST_SUITE_P(Stores, Sessions, ::testing::Values("Sqlite", "Postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
