// kaalukoda-server on PostgreSQL when the database refuses the statements that
// forget refilled creation limits: the creations go on, /metrics counts every
// refused prune and standard error names the first one, without the password.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "testing/pg_cluster.h"
#include "testing/loopback_http.h"
#include "testing/server_process.h"

namespace {

namespace http = tests::http;

const std::string kIdea = R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})";

// The value of the sample line `name value` in a /metrics body, or "".
std::string Sample(const std::string& text, const std::string& name) {
  const std::string start = "\n" + name + " ";
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StorePrune, RefusedPrunesAreCountedAndLoggedOnce) {
  auto& cluster = server::pg_testing::Shared();
  auto db = server::pg_testing::NewDatabase(cluster);
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto started = tests::StartServer({"--db", *db, "--no-samples", "--create-rate", "1000"});
  ASSERT_TRUE(started.ok()) << started.error().message;
  tests::ServerProcess& srv = **started;
  // The schema exists once the service listens; from now on every DELETE of
  // creation limits fails.
  for (const char* sql :
       {"CREATE FUNCTION no_delete() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'kustutamine keelatud'; END $$",
        "CREATE TRIGGER no_delete BEFORE DELETE ON creation_limits FOR EACH STATEMENT EXECUTE FUNCTION no_delete()"}) {
    auto r = server::pg_testing::Query(*db, sql);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  http::Conn c(srv.url, 60);
  // Every 64th limit taken prunes, and each creation takes two (its actor's at
  // its address, and its address's): two prunes in 64 creations, each by an
  // actor of its own.
  for (int i = 0; i < 64; ++i) {
    auto r = c.Do("POST", "/v1/analyses", kIdea, {"X-Zq-Actor: tegija" + std::to_string(i)});
    ASSERT_EQ(r.status, 201) << i << ": " << r.body;
  }
  auto m = c.Do("GET", "/metrics");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(Sample(m.body, "kaalukoda_store_prune_errors_total"), "2") << m.body;
  EXPECT_NE(m.body.find("# TYPE kaalukoda_store_prune_errors_total counter"), std::string::npos);

  const std::string log = srv.Log();
  EXPECT_EQ(Count(log, "kustutamine andmebaasist"), 1u) << log;
  EXPECT_NE(log.find("kustutamine keelatud"), std::string::npos) << log;
  EXPECT_EQ(log.find(cluster.password), std::string::npos) << log;
  EXPECT_EQ(srv.Stop(SIGTERM), 0);
}

}  // namespace
