// Two kaalukoda-server processes on one database: what one writes the other
// serves, writers through both keep every acknowledged write, the creation
// limit holds across them, and the survivor serves on when one is killed.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"
#include "testing/pg_cluster.h"
#include "testing/loopback_http.h"
#include "testing/server_process.h"

namespace {

using core::analysis::Analysis;
namespace json = core::base::json;

const std::string kIdea = "Keelata energiajookide müük alla 18-aastastele, et vähendada noorte tarbimist 30 %.";

namespace http = tests::http;

// A database two instances share: a fresh one for each test.
struct Database {
  std::string name;
  std::function<std::string()> fresh;  // the --db value
  bool shared_limits = false;          // whether creation limits are counted in it
};

std::vector<Database> Databases() {
  return {
      {"SqliteFile",
       [] {
         static int n = 0;
         auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-instances-" + std::to_string(getpid()));
         std::filesystem::create_directories(dir);
         auto path = dir / ("k" + std::to_string(++n) + ".db");
         std::filesystem::remove(path);
         return path.string();
       },
       false},
      {"Postgres", [] { return server::pg_testing::NewDatabase(server::pg_testing::Shared()).value(); }, true},
  };
}

class Instances : public ::testing::TestWithParam<Database> {
 protected:
  // Starts two instances on one fresh database; the first adds the samples.
  void Start(std::vector<std::string> extra) {
    const std::string db = GetParam().fresh();
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"--db", db};
      if (i == 1) args.push_back("--no-samples");
      args.insert(args.end(), extra.begin(), extra.end());
      auto started = tests::StartServer(args);
      ASSERT_TRUE(started.ok()) << started.error().message;
      servers.push_back(std::move(*started));
    }
  }
  bool postgres() const { return GetParam().name == "Postgres"; }
  std::string url(int i) const { return servers.at(static_cast<size_t>(i))->url; }
  tests::ServerProcess& instance(int i) { return *servers.at(static_cast<size_t>(i)); }
  bool shared_limits() const { return GetParam().shared_limits; }

  std::vector<std::unique_ptr<tests::ServerProcess>> servers;
};

TEST_P(Instances, WritesThroughEitherAreSeenThroughBoth) {
  Start({});
  http::Conn a(url(0)), b(url(1));
  auto made = a.Do("POST", "/v1/analyses", R"({"idea":")" + kIdea + R"("})", {"X-Zq-Actor: mari"});
  ASSERT_EQ(made.status, 201) << made.body;
  const auto created = json::Read<Analysis>(made.body).value();
  const std::string item = "/v1/analyses/" + created.ID;

  auto seen = b.Do("GET", item);
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, made.body);
  EXPECT_EQ(seen.Header("ETag"), "\"1\"");

  // An answer through b, seen in a's list and document.
  const std::string qid = created.Questions.at(0).ID;
  auto answered = b.Do("POST", item + "/answers", R"({"question_id":")" + qid + R"(","answer":"Umbes 30%"})",
                       {"X-Zq-Actor: jaan"});
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto doc = json::Read<Analysis>(a.Do("GET", item).body).value();
  EXPECT_EQ(doc.Questions.at(0).Answer, "Umbes 30%");
  auto list = json::Read<std::vector<core::store::Summary>>(a.Do("GET", "/v1/analyses").body).value();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().ID, created.ID);

  // Two writers on state 2, one through each: one lands, the other is told.
  auto first = a.Do("PATCH", item, R"({"horizon":7})", {"If-Match: \"2\""});
  auto second = b.Do("PATCH", item, R"({"horizon":9})", {"If-Match: \"2\""});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 412) << second.body;
  EXPECT_EQ(json::Read<Analysis>(b.Do("GET", item).body).value().Horizon, 7);
  auto versions = b.Do("GET", item + "/versions");
  EXPECT_NE(versions.body.find("\"version\":3"), std::string::npos) << versions.body;
  EXPECT_EQ(versions.body.find("\"version\":4"), std::string::npos) << versions.body;
}

TEST_P(Instances, TheCreationLimitHoldsAcrossBoth) {
  if (!shared_limits()) GTEST_SKIP() << "an SQLite file keeps each process's limits in its memory";
  Start({"--create-rate", "3"});
  http::Conn a(url(0)), b(url(1));
  const std::string body = R"({"idea":")" + kIdea + R"("})";
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back((i % 2 ? b : a).Do("POST", "/v1/analyses", body, {"X-Zq-Actor: mari"}).status);
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 201, 429}));
  EXPECT_EQ(b.Do("POST", "/v1/analyses", body, {"X-Zq-Actor: jaan"}).status, 201);
}

// 8 clients × 2,000 requests over both instances: reads of the list and of
// analyses, creations, and edits of each client's own analysis without
// If-Match. One instance is killed (SIGKILL) a third of the way; its clients
// go on with the other. Afterwards every acknowledged creation and every
// acknowledged edit's state is there.
TEST_P(Instances, KeepsEveryAcknowledgedWriteWhenOneIsKilled) {
  Start({"--create-rate", "100000", "--write-rate", "100000"});
  constexpr int kClients = 8, kEach = 2000;
  struct Acked {
    std::vector<std::string> created;
    std::vector<std::pair<std::int64_t, std::string>> edits;  // state and the text it set
    std::map<int, int> statuses;
    int failed = 0;  // transport failures (the killed instance)
    std::vector<std::string> problems;  // the bodies of 5xx replies other than 503
    std::vector<std::string> unanswered;  // which instance and why, of requests without an answer
  };
  std::vector<Acked> acked(kClients);
  std::vector<std::string> own(kClients);
  {
    http::Conn a(url(0));
    for (int c = 0; c < kClients; ++c) {
      auto made = a.Do("POST", "/v1/analyses", R"({"idea":")" + kIdea + R"("})", {"X-Zq-Actor: k" + std::to_string(c)});
      ASSERT_EQ(made.status, 201);
      own[c] = json::Read<Analysis>(made.body).value().ID;
    }
  }
  std::atomic<int> done{0};
  std::atomic<bool> killing{false}, killed{false};
  auto client = [&](int c) {
    Acked& out = acked[c];
    http::Conn conns[2] = {http::Conn(url(0)), http::Conn(url(1))};
    for (int i = 0; i < kEach; ++i) {
      const int which = killed ? 0 : (c + i) % 2;
      http::Conn& conn = conns[which];
      const int kind = i % 20;
      http::Response r;
      std::string text;
      if (kind < 10) {
        r = conn.Do("GET", "/v1/analyses/" + own[(c + i) % kClients]);
      } else if (kind < 13) {
        r = conn.Do("GET", "/v1/analyses");
      } else if (kind < 15) {
        r = conn.Do("POST", "/v1/analyses", R"({"idea":")" + kIdea + R"("})", {"X-Zq-Actor: k" + std::to_string(c)});
        if (r.status == 201) out.created.push_back(json::Read<Analysis>(r.body).value().ID);
      } else {
        text = "k" + std::to_string(c) + "-" + std::to_string(i);
        r = conn.Do("PATCH", "/v1/analyses/" + own[c], R"({"fields":{"probleem":")" + text + R"("}})");
        if (r.status == 200) out.edits.emplace_back(std::stoll(r.Header("ETag").substr(1)), text);
      }
      if (r.status == 0) {
        ++out.failed;
        // The one being killed: on with the other. Its refusals between the
        // signal and `killed` are the kill's too.
        if (which == 1 && killing) continue;
        out.unanswered.push_back(std::string(which == 0 ? "0: " : "1: ") + r.error);
      }
      ++out.statuses[r.status];
      if (r.status >= 500 && r.status != 503) out.problems.push_back(r.body);
      if (++done == kClients * kEach / 3) {
        killing = true;
        instance(1).Kill();
        killed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(killed);

  http::Conn a(url(0));
  int created = 0, edits = 0;
  std::map<int, int> statuses;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    for (auto [status, n] : acked[c].statuses) statuses[status] += n;
    for (const auto& p : acked[c].problems) ADD_FAILURE() << p;
    for (const auto& id : acked[c].created) {
      EXPECT_EQ(a.Do("GET", "/v1/analyses/" + id).status, 200) << id;
      ++created;
    }
    for (const auto& [version, text] : acked[c].edits) {
      auto state = a.Do("GET", "/v1/analyses/" + own[c] + "/versions/" + std::to_string(version));
      ASSERT_EQ(state.status, 200) << version;
      EXPECT_NE(state.body.find(text), std::string::npos) << version;
      ++edits;
    }
  }
  // Only the killed instance's requests under way may have failed; everything
  // else was answered, and nothing with 500.
  EXPECT_EQ(statuses.count(500), 0u);
  std::string why;
  for (const auto& a : acked) {
    for (const auto& u : a.unanswered) why += u + "\n";
  }
  EXPECT_LE(statuses[0], kClients) << why;
  EXPECT_GT(created, 0);
  EXPECT_GT(edits, 0);
  std::string summary;
  for (auto [status, n] : statuses) summary += std::to_string(status) + "×" + std::to_string(n) + " ";
  RecordProperty("statuses", summary);
  std::printf("kinnitatud: %d loomist, %d muudatust; vastused %s\n", created, edits, summary.c_str());
}

// The database stopped in the middle of reads and writes through both
// instances: while it is away every request is answered 503 (never 500, never
// left hanging); once it is back both serve again by themselves, and every
// write acknowledged before, during or after is there.
TEST_P(Instances, AnswerWith503WhileTheDatabaseIsAwayAndRecover) {
  if (!postgres()) GTEST_SKIP() << "a file database does not go away";
  Start({"--create-rate", "100000", "--write-rate", "100000"});
  auto& cluster = server::pg_testing::Shared();
  http::Conn a(url(0), 15), b(url(1), 15);
  auto made = a.Do("POST", "/v1/analyses", R"({"idea":")" + kIdea + R"("})");
  ASSERT_EQ(made.status, 201);
  const std::string item = "/v1/analyses/" + json::Read<Analysis>(made.body).value().ID;
  std::vector<std::pair<std::int64_t, std::string>> acked;
  std::map<int, int> during;
  auto edit = [&](http::Conn& c, const std::string& text) {
    auto r = c.Do("PATCH", item, R"({"fields":{"probleem":")" + text + R"("}})");
    if (r.status == 200) acked.emplace_back(std::stoll(r.Header("ETag").substr(1)), text);
    return r;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(edit(i % 2 ? b : a, "enne-" + std::to_string(i)).status, 200);

  ASSERT_TRUE(server::pg_testing::Stop(cluster).ok());
  for (int i = 0; i < 10; ++i) {
    http::Conn& c = i % 2 ? b : a;
    for (auto r : {c.Do("GET", item), c.Do("GET", "/v1/analyses?owner=x"), edit(c, "ajal-" + std::to_string(i)),
                   c.Do("POST", "/v1/analyses", R"({"idea":")" + kIdea + R"("})"), c.Do("GET", "/readyz")}) {
      ++during[r.status];
      if (r.status == 503) {
        EXPECT_EQ(r.Header("Retry-After"), "5");
      }
    }
  }
  EXPECT_EQ(during.count(500), 0u);
  EXPECT_EQ(during.count(0), 0u) << "a request was left without an answer";
  EXPECT_GT(during[503], 0);
  EXPECT_EQ(a.Do("GET", "/healthz").status, 200);  // the processes live on

  ASSERT_TRUE(server::pg_testing::Restart(cluster).ok());
  int ready = 0;
  for (int i = 0; i < 100 && ready < 2; ++i) {  // at most about 10 s
    ready = (a.Do("GET", "/readyz").status == 200) + (b.Do("GET", "/readyz").status == 200);
    if (ready < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ready, 2);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(edit(i % 2 ? b : a, "parast-" + std::to_string(i)).status, 200);
  for (const auto& [version, text] : acked) {
    auto state = b.Do("GET", item + "/versions/" + std::to_string(version));
    ASSERT_EQ(state.status, 200) << version;
    EXPECT_NE(state.body.find(text), std::string::npos) << version;
  }
  std::string summary;
  for (auto [status, n] : during) summary += std::to_string(status) + "×" + std::to_string(n) + " ";
  std::printf("katkestuse ajal: %s; kinnitatud muudatusi %zu\n", summary.c_str(), acked.size());
}

INSTANTIATE_TEST_SUITE_P(Databases, Instances, ::testing::ValuesIn(Databases()),
                         [](const ::testing::TestParamInfo<Database>& info) { return info.param.name; });

}  // namespace
