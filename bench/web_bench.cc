// Benchmarks of the web workspace's pages: the hypothesis page of
// tests/data/typical_analysis.json rendered from the record, the same page
// through the whole handler (session, store read, JSON read, version lookup,
// headers), and beside them reading the stored document, the part of the
// handler that is not rendering.
//
//   build/bin/web_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/typical.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "server/config/options.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/store/store.h"
#include "server/web/pages.h"
#include "server/web/web.h"

namespace {

using core::analysis::Analysis;

// The page from the record alone.
void BM_HypothesisPage(benchmark::State& state) {
  const Analysis& a = bench::TypicalAnalysis();
  server::web::Context c;
  c.Csrf = std::string(64, 'a');
  c.Version = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = server::web::HypothesisPage(a, c);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HypothesisPage);

// The scenario page: two charts and the report's tables besides.
void BM_ScenariosPage(benchmark::State& state) {
  const Analysis& a = bench::TypicalAnalysis();
  server::web::Context c;
  c.Csrf = std::string(64, 'a');
  for (auto _ : state) {
    std::string page = server::web::ScenariosPage(a, c);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ScenariosPage);

struct Served {
  std::unique_ptr<server::Service> s;
  std::string cookie;
  Served() {
    auto store = server::OpenStore(":memory:");
    if (!store.ok()) std::exit(1);
    s = server::NewService(std::move(*store), server::Options{});
    server::web::Install(*s);
    if (!s->store->Put(bench::TypicalAnalysis(), "").ok()) std::exit(1);
  }
  server::Request Get(std::string path) {
    server::Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.host = "127.0.0.1:8787";
    r.cookie = cookie;
    return r;
  }
};

// GET /analuus/{id}/hupotees through Handle, with a kept session.
void BM_HypothesisRequest(benchmark::State& state) {
  Served sv;
  const std::string path = "/analuus/" + bench::TypicalAnalysis().ID + "/hupotees";
  for (const auto& [k, v] : server::Handle(*sv.s, sv.Get(path)).headers)
    if (k == "Set-Cookie") sv.cookie = v.substr(0, v.find(';'));
  for (auto _ : state) {
    server::Reply r = server::Handle(*sv.s, sv.Get(path));
    if (r.status != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HypothesisRequest);

// The reference: reading the stored document and its record, as the handler does first.
void BM_ReadStoredDocument(benchmark::State& state) {
  Served sv;
  const std::string id = bench::TypicalAnalysis().ID;
  for (auto _ : state) {
    auto doc = sv.s->store->Document(id);
    auto a = core::base::json::Read<Analysis>(**doc);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ReadStoredDocument);

}  // namespace

BENCHMARK_MAIN();
