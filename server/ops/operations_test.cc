// Liveness, readiness and metrics through Handle, and the replies of the API
// and the workspace while the database cannot be reached.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "server/ops/operations.h"
#include "server/rules/samples.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/web/web.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// A store over an in-memory SQLite one that can be cut off: while `down`,
// every call fails as a lost database server's would, and Unreachable says
// so; while `broken`, calls fail with the database reachable.
struct FlakyStore : Store {
  // Owns the wrapped store; every call is forwarded to it unless a flag is set.
  std::unique_ptr<Store> inner;
  // Set by the tests between requests and read on every call.
  std::atomic<bool> down{false}, broken{false};

  explicit FlakyStore(std::unique_ptr<Store> s) : inner(std::move(s)) {}

  // Either flag makes each call fail before it reaches the inner store.
  bool failing() const { return down.load() || broken.load(); }
  // down takes precedence. Cut off, calls return an Unavailable error, which the tests expect to
  // surface as 503 with Retry-After; only broken, they return an Internal error, expected as 500.
  Error lost() const {
    return down.load() ? core::base::Unavailable("ühendus andmebaasiga katkes") : core::base::Internal("andmebaasi viga");
  }

  std::string Name() const override { return "flaky"; }
  Result<std::string> Put(const core::analysis::Analysis& a, std::string_view owner) override {
    if (failing()) return lost();
    return inner->Put(a, owner);
  }
  Result<void> PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) override {
    if (failing()) return lost();
    return inner->PutAll(all, owner);
  }
  Result<std::optional<std::pair<std::string, std::int64_t>>> Current(std::string_view id) override {
    if (failing()) return lost();
    return inner->Current(id);
  }
  Result<Saved> Update(std::string_view id, std::string_view actor, core::base::Time at,
                       std::optional<std::int64_t> expected, std::optional<std::int64_t> from,
                       const Change& change) override {
    if (failing()) return lost();
    return inner->Update(id, actor, at, expected, from, change);
  }
  Result<std::optional<Access>> AccessOf(std::string_view id) override {
    if (failing()) return lost();
    return inner->AccessOf(id);
  }
  Result<bool> SetEditors(std::string_view id, const std::vector<std::string>& editors) override {
    if (failing()) return lost();
    return inner->SetEditors(id, editors);
  }
  Result<void> Remove(std::string_view id, std::optional<std::int64_t> expected) override {
    if (failing()) return lost();
    return inner->Remove(id, expected);
  }
  Result<std::optional<std::vector<server::Version>>> States(std::string_view id) override {
    if (failing()) return lost();
    return inner->States(id);
  }
  Result<std::optional<std::string>> StateDocument(std::string_view id, std::int64_t n) override {
    if (failing()) return lost();
    return inner->StateDocument(id, n);
  }
  Result<std::optional<std::vector<server::Version>>> StatesBefore(std::string_view id, std::int64_t before,
                                                                  std::int64_t limit) override {
    if (failing()) return lost();
    return inner->StatesBefore(id, before, limit);
  }
  Result<std::vector<core::store::Summary>> List(std::string_view owner) override {
    if (failing()) return lost();
    return inner->List(owner);
  }
  Result<std::uint64_t> Version() override {
    if (failing()) return lost();
    return inner->Version();
  }
  Result<std::int64_t> Count() override {
    if (failing()) return lost();
    return inner->Count();
  }
  Result<std::optional<std::string>> CachedReply(std::string_view key) override {
    if (failing()) return lost();
    return inner->CachedReply(key);
  }
  Result<void> KeepReply(std::string_view key, std::string_view model, std::string_view body) override {
    if (failing()) return lost();
    return inner->KeepReply(key, model, body);
  }
  Result<std::int64_t> TakeCreation(std::string_view actor, double now, double per_minute, double burst) override {
    if (failing()) return lost();
    return inner->TakeCreation(actor, now, per_minute, burst);
  }
  Result<std::int64_t> TakeWrite(std::string_view id, std::string_view actor, double now, double per_minute,
                                 double burst) override {
    if (failing()) return lost();
    return inner->TakeWrite(id, actor, now, per_minute, burst);
  }
  Result<std::optional<Session>> GetSession(std::string_view id, double now) override {
    if (failing()) return lost();
    return inner->GetSession(id, now);
  }
  Result<bool> PutSession(std::string_view id, const Session& s, double now) override {
    if (failing()) return lost();
    return inner->PutSession(id, s, now);
  }
  Result<void> DropSession(std::string_view id) override {
    if (failing()) return lost();
    return inner->DropSession(id);
  }
  // Readiness goes through Ping, so either flag makes /readyz fail.
  Result<void> Ping() override {
    if (failing()) return lost();
    return inner->Ping();
  }
  // Only down counts as unreachable, so a broken store still reports itself reachable.
  bool Unreachable() const override { return down.load(); }
  // Four connections, with one in use while up and none while down; the metrics test looks for
  // connections 4.
  PoolUse Pool() const override { return {4, down.load() ? 0 : 1, 0}; }
  Result<Counts> Tally() override {
    if (failing()) return lost();
    return inner->Tally();
  }
  Result<std::vector<std::string>> IDs() override {
    if (failing()) return lost();
    return inner->IDs();
  }
  Result<std::optional<Record>> Export(std::string_view id) override {
    if (failing()) return lost();
    return inner->Export(id);
  }
  Result<void> Import(const Record& r) override {
    if (failing()) return lost();
    return inner->Import(r);
  }
  Result<std::vector<KeptReply>> Replies() override {
    if (failing()) return lost();
    return inner->Replies();
  }
};

// The value of the first header named exactly name, or an empty string when there is none, which
// the tests use to assert that a header is absent.
std::string Header(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh in-memory database per test keeps the tests independent of one another.
    auto inner = OpenStore(":memory:");
    ASSERT_TRUE(inner.ok());
    auto flaky = std::make_unique<FlakyStore>(std::move(*inner));
    // The raw pointer is taken before ownership moves into the service, which keeps the store
    // alive while the fixture lives, so tests can flip down and broken.
    store = flaky.get();
    Options o;
    o.create_rate = 1000;
    service = NewService(std::move(flaky), o);
    // The seeded data provides the naidis-energiajoogid analysis the tests fetch and edit.
    ASSERT_TRUE(SeedIfEmpty(*service->store).ok());
    // Installs the workspace so Handle also answers the home page and the /analuus pages.
    web::Install(*service);
  }

  Reply Send(std::string method, std::string path, std::string body = "", std::string host = "127.0.0.1:8787") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.host = std::move(host);
    r.remote = "127.0.0.1";
    r.content_type = "application/json";
    r.authorization = authorization;
    r.cookie = cookie;
    // Workspace form posts get a same-host Origin and a form content type, as a browser would send
    // them; API posts keep JSON.
    if (r.method == "POST" && !r.path.starts_with("/v1/")) {
      r.origin = "http://127.0.0.1:8787";
      r.content_type = "application/x-www-form-urlencoded";
    }
    return Handle(*service, r);
  }

  std::unique_ptr<Service> service;
  FlakyStore* store = nullptr;
  std::string authorization, cookie;
};

TEST_F(Operations, HealthAndReadinessAnswerAnyHostWithoutTheToken) {
  // A token is set so that succeeding without one shows these paths skip it, for hosts that
  // include an empty one and a foreign name.
  service->token = "salajane";
  for (std::string host : {"127.0.0.1:8787", "10.0.0.7:8787", "", "kurjam.example"}) {
    SCOPED_TRACE(host);
    Reply live = Send("GET", "/healthz", "", host);
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(live.body, "ok\n");
    EXPECT_EQ(Send("GET", "/readyz", "", host).status, 200);
  }
  // Cutting the database off leaves liveness at 200 but turns readiness into a 503 whose body
  // carries the store's message.
  store->down = true;
  Reply live = Send("GET", "/healthz");
  EXPECT_EQ(live.status, 200);
  Reply ready = Send("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.content_type, "application/problem+json");
  EXPECT_EQ(Header(ready, "Retry-After"), "5");
  EXPECT_NE(ready.body.find("Andmebaas ei vasta: ühendus andmebaasiga katkes"), std::string::npos) << ready.body;
  // Readiness recovers as soon as Ping succeeds again.
  store->down = false;
  EXPECT_EQ(Send("GET", "/readyz").status, 200);

  for (std::string path : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    // The token lets /metrics get past Admit, which runs before the method check, so it too
    // reaches the 405.
    authorization = "Bearer salajane";
    Reply post = Send("POST", path, "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
  }
}

TEST_F(Operations, MetricsNeedWhatTheApiNeedsUnlessApart) {
  service->token = "salajane";
  struct Case {
    std::string name, authorization, host;
    int status;
  } cases[] = {
      {"no token", "", "127.0.0.1:8787", 401},
      {"wrong token", "Bearer vale", "127.0.0.1:8787", 401},
      {"another name", "Bearer salajane", "kurjam.example:8787", 421},
      {"token", "Bearer salajane", "127.0.0.1:8787", 200},
  };
  // A missing or wrong token gives 401 and a foreign Host gives 421. Only the right token on the
  // service's own address reaches the exposition, whose pool numbers come from FlakyStore::Pool.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authorization = c.authorization;
    Reply r = Send("GET", "/metrics", "", c.host);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(r.body.find("\nkaalukoda_store_pool_connections 4\n"), std::string::npos) << r.body;
    }
  }

  // Once metrics have their own listener, the main one answers /metrics with 404 and HandleMetrics
  // serves it by Host alone. Case does not matter, every other path is 404, a foreign name is 421,
  // no Host is 400 and a POST is 405.
  service->metrics_apart = true;
  EXPECT_EQ(Send("GET", "/metrics").status, 404);
  const std::vector<std::string> hosts = {"127.0.0.1:9100", "localhost:9100"};
  struct Apart {
    std::string name, method, path, host;
    int status;
  } apart[] = {
      {"metrics without a token", "GET", "/metrics", "127.0.0.1:9100", 200},
      {"by name", "GET", "/metrics", "LOCALHOST:9100", 200},
      {"another path", "GET", "/v1/analyses", "127.0.0.1:9100", 404},
      {"health is on the main port", "GET", "/healthz", "127.0.0.1:9100", 404},
      {"rebound name", "GET", "/metrics", "kurjam.example:9100", 421},
      {"no Host", "GET", "/metrics", "", 400},
      {"write", "POST", "/metrics", "127.0.0.1:9100", 405},
  };
  for (const auto& c : apart) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.host = c.host;
    // Called directly, as the metrics listener would, without Handle or Admit.
    Reply out = HandleMetrics(*service, r, hosts);
    EXPECT_EQ(out.status, c.status) << out.body;
    // Every refusal from HandleMetrics is a problem document.
    EXPECT_EQ(out.content_type,
              c.status == 200 ? "text/plain; version=0.0.4; charset=utf-8" : "application/problem+json");
  }
}

TEST_F(Operations, UnreachableDatabaseGets503ThenTheSameRequestsSucceed) {
  // A session and its form token while the database answers.
  Reply home = Send("GET", "/");
  ASSERT_EQ(home.status, 200);
  // The session cookie is the Set-Cookie value up to its first ';', and the form token is read
  // from the home page's csrf field; both are taken while the database answers.
  std::string set = Header(home, "Set-Cookie");
  cookie = set.substr(0, set.find(';'));
  std::smatch m;
  static const std::regex token("name=\"csrf\" value=\"([0-9a-f]+)\"");
  ASSERT_TRUE(std::regex_search(home.body, m, token));
  const std::string csrf = m[1];
  const std::string sample = "naidis-energiajoogid";

  // ok is the status each request gets with the database up; page marks workspace requests, whose
  // outage reply is HTML rather than a problem document.
  struct Case {
    std::string name, method, path, body;
    int ok;
    bool page;
  } cases[] = {
      {"list", "GET", "/v1/analyses", "", 200, false},
      {"fetch", "GET", "/v1/analyses/" + sample, "", 200, false},
      {"versions", "GET", "/v1/analyses/" + sample + "/versions", "", 200, false},
      {"state", "GET", "/v1/analyses/" + sample + "/versions/1", "", 200, false},
      {"create", "POST", "/v1/analyses", R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})", 201, false},
      {"answer", "POST", "/v1/analyses/" + sample + "/answers", R"({"question_id":"k2","answer":"Umbes pooled"})", 200,
       false},
      {"edit", "PATCH", "/v1/analyses/" + sample, R"({"horizon":6})", 200, false},
      {"home page", "GET", "/", "", 200, true},
      {"hypothesis page", "GET", "/analuus/" + sample + "/hupotees", "", 200, true},
      {"history page", "GET", "/analuus/" + sample + "/ajalugu", "", 200, true},
      {"export", "GET", "/analuus/" + sample + "/eksport/analuus.json", "", 200, true},
      {"idea form", "POST", "/analuus", "csrf=" + csrf + "&idee=Keelata+energiajookide+m%C3%BC%C3%BCk+noortele", 303,
       true},
      {"answer form", "POST", "/analuus/" + sample + "/vastus", "csrf=" + csrf + "&kusimus=k3&vastus=Jah", 303, true},
  };
  // While cut off, every request, reads and writes alike, must become 503 with Retry-After: 5 and
  // the outage message, in the format its side of the service uses.
  store->down = true;
  for (const auto& c : cases) {
    SCOPED_TRACE("down: " + c.name);
    Reply r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Header(r, "Retry-After"), "5");
    if (c.page) {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("Andmebaasiga ei saa praegu ühendust"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.content_type, "application/problem+json");
      EXPECT_NE(r.body.find(R"("status":503)"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("Andmebaasiga ei saa praegu ühendust"), std::string::npos) << r.body;
    }
  }
  // After the outage the same requests, with the same session and form token, succeed and carry no
  // Retry-After.
  store->down = false;
  for (const auto& c : cases) {
    SCOPED_TRACE("up: " + c.name);
    Reply r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.ok) << r.body;
    EXPECT_EQ(Header(r, "Retry-After"), "");
  }
}

TEST_F(Operations, AFailingButReachableDatabaseIsStill500) {
  // A broken but reachable store is an internal fault: 500 with no Retry-After and the store's own
  // message in the body.
  store->broken = true;
  for (std::string path : {"/v1/analyses", "/v1/analyses/naidis-energiajoogid"}) {
    SCOPED_TRACE(path);
    Reply r = Send("GET", path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Header(r, "Retry-After"), "");
    EXPECT_NE(r.body.find("andmebaasi viga"), std::string::npos) << r.body;
  }
}

// Flags are read both as "--flag value" and "--flag=value". The metrics listener takes only
// loopback hosts, including a bracketed IPv6 one with its brackets removed, accepts port 0, and
// refuses a missing port or one above 65535.
TEST(Options, ReadTheOperationsFlags) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string metrics_host;
    int metrics_port;
    std::string error;  // part of the refusal; empty when accepted
  } cases[] = {
      {{}, false, "", 0, ""},
      {{"--access-log", "json"}, true, "", 0, ""},
      {{"--access-log=text"}, false, "", 0, ""},
      {{"--access-log", "xml"}, false, "", 0, "text või json"},
      {{"--metrics-listen", "127.0.0.1:9187"}, false, "127.0.0.1", 9187, ""},
      {{"--metrics-listen", "[::1]:0"}, false, "::1", 0, ""},
      {{"--metrics-listen=localhost:9187"}, false, "localhost", 9187, ""},
      {{"--metrics-listen", "0.0.0.0:9187"}, false, "", 0, "selle arvuti oma aadress"},
      {{"--metrics-listen", "192.168.1.5:9187"}, false, "", 0, "selle arvuti oma aadress"},
      {{"--metrics-listen", "127.0.0.1"}, false, "", 0, "HOST:PORT"},
      {{"--metrics-listen", "127.0.0.1:70000"}, false, "", 0, "pordi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto o = ParseArgs(c.args);
    // Refusals are matched by a part of their message rather than the whole.
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_NE(o.error().message.find(c.error), std::string::npos) << o.error().message;
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_EQ(o->access_log_json, c.json);
    EXPECT_EQ(o->metrics_host, c.metrics_host);
    EXPECT_EQ(o->metrics_port, c.metrics_port);
  }
}

TEST(Loopback, OnlyAddressesOfThisMachine) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true},   {"::1", true},          {"localhost", true},
               {"0.0.0.0", false},  {"10.0.0.1", false},    {"::", false},          {"128.0.0.1", false},
               {"example.org", false}, {"127.0.0.1.nip.io", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace server
