// The local analysis service: request handling in process (list of 10,000
// analyses, rule-based creation into a file database, answering a question
// into a file database, creations by many distinct actors) and fetching one
// analysis over HTTP through the client library from a server process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "client/client.h"
#include "core/base/json.h"
#include "server/rules/builder.h"
#include "server/rules/samples.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "testing/service_requests.h"
#include "server/store/store.h"
#include "testing/server_process.h"

namespace {

std::unique_ptr<server::Service> NewService(const std::string& db) {
  server::Options o;
  o.create_rate = 1000000000;
  o.max_pending = 1000;
  auto s = server::NewService(std::move(server::OpenStore(db).value()), o);
  return s;
}

// A request as the desktop client sends it to the service's default address.
server::Request Req(std::string method, std::string path, std::string owner, std::string actor, std::string body) {
  server::Request r = server::fixtures::ClientRequest(std::move(method), std::move(path), std::move(body));
  r.owner = std::move(owner);
  r.actor = std::move(actor);
  return r;
}

// GET /v1/analyses over 10,000 stored analyses, as the handler answers it
// when the reply is not kept (after a change, or with an owner).
void BM_List10000(benchmark::State& state) {
  auto s = NewService(":memory:");
  std::vector<core::analysis::Analysis> all;
  auto base = server::Build("Keelata energiajookide müük alla 18-aastastele.", "x", s->now(), s->population).value();
  for (int i = 0; i < 10000; ++i) {
    base.ID = "a-" + std::to_string(i);
    base.Title = "Keelata energiajookide müük alla 18-aastastele, variant " + std::to_string(i) + ", et tarbimine väheneks 30 %";
    base.UpdatedAt = core::base::FromUnix(1767225600 + i);
    all.push_back(base);
  }
  // An owner that every analysis has: the reply is built afresh each time.
  if (auto put = s->store->PutAll(all, "kõik"); !put.ok()) {
    state.SkipWithError(put.error().message.c_str());
    return;
  }
  server::Request r = Req("GET", "/v1/analyses", "kõik", "", "");
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = server::Handle(*s, r);
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

// POST /v1/analyses: check, build, recompute, write and commit (WAL, full sync) as the handler does it.
void BM_CreateIntoFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto s = NewService((dir / "k.db").string());
    server::Request r = Req("POST", "/v1/analyses", "", "bench",
                            R"({"idea":"Keelata energiajookide müük alla 18-aastastele, et vähendada tarbimist 30 %."})");
    for (auto _ : state) {
      auto reply = server::Handle(*s, r);
      if (reply.status != 201) state.SkipWithError("creation failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// POST /v1/analyses/{id}/answers on a sample analysis in a file database:
// read the latest state, AnswerQuestion (recompute), write the new state and
// commit (WAL, full sync). The answers alternate between two questions, so
// the fields grow slowly; the median is the figure to read.
void BM_AnswerIntoFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-bench-answer-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto s = NewService((dir / "k.db").string());
    server::SeedIfEmpty(*s->store).value();
    server::Request r = Req("POST", "/v1/analyses/naidis-energiajoogid/answers", "", "bench", "");
    int i = 0;
    for (auto _ : state) {
      ++i;
      r.body = std::string(R"({"question_id":")") + (i % 2 == 0 ? "k2" : "k3") + R"(","answer":"Vastus )" +
               std::to_string(i % 10) + R"("})";
      auto reply = server::Handle(*s, r);
      if (reply.status != 200) state.SkipWithError("answer failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AnswerIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The resident set of this process in MiB (0 when it cannot be read).
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// An actor name of n bytes, distinct for every i.
std::string Actor(size_t n, int i) {
  std::string a = "toimija-" + std::to_string(i) + "-";
  a.resize(std::max(n, a.size()), 'x');
  return a;
}

// The limiter alone: 10,000 takes, each by an actor of range(0) bytes not
// seen before, after 10,000 other actors took one each; the clock stands
// still. actors_kept is how many buckets the limiter holds afterwards.
void BM_LimiterDistinctActors(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  server::Limiter l;
  int next = 0;
  for (; next < 10000; ++next) l.Take(Actor(length, next), 0);
  std::vector<std::string> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh.clear();
    for (int i = 0; i < 10000; ++i) fresh.push_back(Actor(length, next++));
    state.ResumeTiming();
    for (const auto& a : fresh) benchmark::DoNotOptimize(l.Take(a, 0));
  }
  state.counters["actors_kept"] = static_cast<double>(l.Size());
  state.counters["rss_mib"] = ResidentMiB();
}
BENCHMARK(BM_LimiterDistinctActors)->Arg(4096)->Iterations(2)->Unit(benchmark::kMillisecond);

// The per-actor limit under actors the client makes up: 10,000 creations, each
// by an actor not seen before (X-Zq-Actor of range(0) bytes), after 10,000
// other actors made one creation each; the clock stands still, so no bucket
// refills. One iteration is the 10,000 requests; rss_mib is this process's
// resident set afterwards.
void BM_CreateByDistinctActors(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  auto s = NewService(":memory:");
  s->create_per_minute = s->create_burst = 30;
  s->now = [] { return core::base::FromUnix(1777593600); };
  int next = 0;
  for (; next < 10000; ++next) (void)s->store->TakeCreation("actor:" + Actor(length, next), 1777593600, 30, 30);
  server::Request r = Req("POST", "/v1/analyses", "", "",
                          R"({"idea":"Keelata energiajookide müük alla 18-aastastele, et vähendada tarbimist 30 %."})");
  std::map<int, int> statuses;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      r.actor = Actor(length, next++);
      ++statuses[server::Handle(*s, r).status];
    }
  }
  state.counters["rss_mib"] = ResidentMiB();
  for (const auto& [status, n] : statuses) state.counters["status_" + std::to_string(status)] = n;
}
BENCHMARK(BM_CreateByDistinctActors)->Arg(4096)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /v1/analyses/{id} through the client library from a server process.
void BM_GetOverHTTP(benchmark::State& state) {
  static std::unique_ptr<tests::ServerProcess> server;
  if (state.thread_index() == 0 && !server) {
    auto started = tests::StartServer({"--db", ":memory:"});
    if (!started.ok()) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    server = std::move(*started);
  }
  auto c = client::NewClient(server ? server->url : "", "");
  for (auto _ : state) {
    auto got = c.Get(client::WithTimeout(std::chrono::seconds(20)), "naidis-energiajoogid");
    if (got.error) state.SkipWithError(got.error.message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOverHTTP)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
