// The service client against a local server, with the curl command as the
// reference: many GETs of a typical analysis over one kept-alive connection,
// and one reply of just under 32 MiB fetched and decoded.
//
//   build/bin/client_bench
//
// After the runs it prints the two comparisons: requests per second of the
// client and of curl, and the time of the 32 MiB fetch-and-decode against
// the time curl takes for the same reply plus the time the reader takes for
// the same bytes in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "testing/http_server.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"

namespace {

namespace json = core::base::json;
using client::testing::Reply;
using client::testing::Request;
using client::testing::Server;

std::shared_ptr<const std::string> g_typical, g_big;
Server* g_server = nullptr;

// An analysis of about 30 KB, for when the shared fixture is not at hand.
std::string MakeTypical() {
  core::analysis::Analysis a;
  a.ID = "naide-bench";
  a.Title = "Lasteaiakohtade arv ja vanemate tööhõive";
  a.Idea = "Kui suurendame lasteaiakohtade arvu, kasvab väikelaste vanemate tööhõive.";
  a.Horizon = 5;
  for (int i = 0; a.Questions.size() < 200; ++i) {
    core::hypothesis::Question q;
    q.ID = "k" + std::to_string(i);
    q.Text = "Milline on sihtrühma suurus piirkonnas " + std::to_string(i) + " ja kuidas see on muutunud?";
    q.Why = "Ilma selleta ei saa mõju hinnata ega kulusid võrrelda.";
    a.Questions.push_back(q);
    if (json::Write(a)->size() >= 30000) break;
  }
  return *json::Write(a);
}

std::string LoadTypical() {
  std::ifstream in(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/typical_analysis.json", std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (doc.empty() || !json::Read<core::analysis::Analysis>(doc).ok()) return MakeTypical();
  return doc;
}

// A list of summaries just under the read limit.
std::string MakeBig() {
  std::vector<core::store::Summary> list;
  core::store::Summary s;
  s.Title = "Energiajookide müügikeeld alaealistele – mõjuanalüüs";
  s.Seeded = true;
  std::string one = *json::Write(std::vector<core::store::Summary>{s});
  size_t per = one.size() + 8;
  size_t n = (client::kMaxReply - 64 * 1024) / per;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    s.ID = "a" + std::to_string(i);
    list.push_back(s);
  }
  return *json::Write(list);
}

// Runs curl with the URLs, output to /dev/null; the wall time, or -1.
double CurlSeconds(const std::vector<std::string>& urls) {
  std::vector<std::string> args = {"curl", "-s", "--fail"};
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_ClientGetTypical(benchmark::State& state) {
  client::Client api = client::NewClient(g_server->URL(), "bench-token");
  for (auto _ : state) {
    auto got = api.Get(client::WithTimeout(std::chrono::seconds(20)), "typical");
    if (got.error) {
      state.SkipWithError(got.error.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got.value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_typical->size()));
}
BENCHMARK(BM_ClientGetTypical)->Unit(benchmark::kMicrosecond)->MinTime(2);

// One curl process fetching 500 URLs over one connection, per iteration.
void BM_CurlCommandTypical(benchmark::State& state) {
  constexpr int kURLs = 500;
  std::vector<std::string> urls(kURLs, g_server->URL() + "/v1/analyses/typical");
  for (auto _ : state) {
    double s = CurlSeconds(urls);
    if (s < 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(s / kURLs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlCommandTypical)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(6);

void BM_ClientGetBig(benchmark::State& state) {
  client::Client api = client::NewClient(g_server->URL(), "");
  for (auto _ : state) {
    auto got = api.List(client::WithTimeout(std::chrono::seconds(60)), "big");
    if (got.error) {
      state.SkipWithError(got.error.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got.value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_big->size()));
}
BENCHMARK(BM_ClientGetBig)->Unit(benchmark::kMillisecond)->MinTime(3);

// The fetch alone, without decoding: what the client adds to the transfer.
void BM_ClientFetchBig(benchmark::State& state) {
  client::Client api = client::NewClient(g_server->URL(), "");
  for (auto _ : state) {
    long status = 0;
    std::string bytes;
    client::Failure err = client::Send(api, client::WithTimeout(std::chrono::seconds(60)), "GET",
                                       "/v1/analyses?owner=big", "", nullptr, status, bytes);
    if (err || bytes.size() != g_big->size()) {
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_big->size()));
}
BENCHMARK(BM_ClientFetchBig)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CurlCommandBig(benchmark::State& state) {
  std::vector<std::string> urls = {"-o", "/dev/null", g_server->URL() + "/v1/analyses?owner=big"};
  for (auto _ : state) {
    double s = CurlSeconds(urls);
    if (s < 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_big->size()));
}
BENCHMARK(BM_CurlCommandBig)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ReadBigInMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto got = json::Read<std::vector<core::store::Summary>>(*g_big);
    if (!got.ok()) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_big->size()));
}
BENCHMARK(BM_ReadBigInMemory)->Unit(benchmark::kMillisecond)->MinTime(3);

// Prints as usual and keeps each benchmark's time per iteration in seconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_typical = std::make_shared<const std::string>(LoadTypical());
  g_big = std::make_shared<const std::string>(MakeBig());
  Server server([](const Request& r) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.shared_body = r.target.find("owner=big") != std::string::npos ? g_big : g_typical;
    return reply;
  });
  g_server = &server;
  std::printf("typical analysis: %zu bytes; big reply: %zu bytes\n", g_typical->size(), g_big->size());

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  // Time per iteration of the first benchmark whose name starts with prefix; 0 when it did not run.
  auto time = [&](const std::string& prefix) {
    for (const auto& [name, t] : recorder.seconds) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return 0.0;
  };
  if (double client_get = time("BM_ClientGetTypical"); client_get > 0) {
    std::printf("\nGET typical analysis: client %.0f/s", 1 / client_get);
    if (double curl_get = time("BM_CurlCommandTypical"); curl_get > 0) {
      std::printf(", curl %.0f/s, client/curl %.2f", 1 / curl_get, curl_get / client_get);
    }
    std::printf(" (floor 2000/s)\n");
  }
  double get = time("BM_ClientGetBig"), curl = time("BM_CurlCommandBig"), read = time("BM_ReadBigInMemory");
  if (get > 0 && curl > 0 && read > 0) {
    std::printf("32 MiB reply: client %.1f ms; curl %.1f ms + reader %.1f ms = %.1f ms; ratio %.3f (ceiling 1.1)\n",
                get * 1e3, curl * 1e3, read * 1e3, (curl + read) * 1e3, get / (curl + read));
  }
  g_server = nullptr;
  server.Stop();
  return 0;
}
