// Benchmarks of the analysis store on PostgreSQL and SQLite side by side:
// Current of one analysis (one thread and eight), Put of the typical built
// analysis, and List("") of 10,000 analyses. PostgreSQL runs in a throwaway
// cluster on 127.0.0.1 (fsync off), SQLite in a file in the temporary folder.
//
//   build/bin/store_bench
//   build/bin/store_bench --benchmark_filter=Sqlite   # without starting PostgreSQL
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/typical.h"
#include "core/analysis/analysis.h"
#include "testing/pg_cluster.h"
#include "server/store/store.h"

namespace {

using core::analysis::Analysis;

enum class Kind { Postgres, Sqlite };

// A new empty database of kind.
std::string NewDatabase(Kind kind) {
  if (kind == Kind::Postgres) {
    auto url = server::pg_testing::NewDatabase(server::pg_testing::Shared());
    if (!url.ok()) {
      std::fprintf(stderr, "%s\n", url.error().message.c_str());
      std::exit(1);
    }
    return *url;
  }
  static int n = 0;
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("kaalukoda-store-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("kaalukoda-store-bench-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  return (dir / ("b" + std::to_string(++n) + ".db")).string();
}

std::unique_ptr<server::Store> Open(Kind kind) {
  auto db = server::OpenStore(NewDatabase(kind));
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    std::exit(1);
  }
  return std::move(*db);
}

// The store of kind holding the typical analysis under "typical", opened once.
server::Store& WithTypical(Kind kind) {
  static std::map<Kind, std::unique_ptr<server::Store>> stores;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& s = stores[kind];
  if (!s) {
    s = Open(kind);
    Analysis a = bench::TypicalAnalysis();
    a.ID = "typical";
    if (!s->Put(a, "mari").ok()) std::exit(1);
  }
  return *s;
}

// The store of kind holding 10,000 small analyses, opened once.
server::Store& WithTenThousand(Kind kind) {
  static std::map<Kind, std::unique_ptr<server::Store>> stores;
  auto& s = stores[kind];
  if (!s) {
    s = Open(kind);
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<Analysis> all;
      for (int i = 0; i < 1000; ++i) {
        Analysis a;
        const int n = batch * 1000 + i;
        a.ID = "a" + std::to_string(n);
        a.Title = "Analüüs number " + std::to_string(n);
        a.UpdatedAt = core::base::FromUnix(1700000000 + n);
        all.push_back(std::move(a));
      }
      if (!s->PutAll(all, "").ok()) std::exit(1);
    }
  }
  return *s;
}

void BM_Current(benchmark::State& state, Kind kind) {
  server::Store& s = WithTypical(kind);
  for (auto _ : state) {
    auto got = s.Current("typical");
    if (!got.ok() || !got->has_value()) {
      state.SkipWithError("Current ebaõnnestus");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK_CAPTURE(BM_Current, Postgres, Kind::Postgres)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Current, Sqlite, Kind::Sqlite)->Threads(1)->Threads(8)->UseRealTime();

void BM_Put(benchmark::State& state, Kind kind) {
  server::Store& s = WithTypical(kind);
  Analysis a = bench::TypicalAnalysis();
  a.ID = "put";
  for (auto _ : state) {
    if (!s.Put(a, "mari").ok()) {
      state.SkipWithError("Put ebaõnnestus");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Put, Postgres, Kind::Postgres)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Put, Sqlite, Kind::Sqlite)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_List(benchmark::State& state, Kind kind) {
  server::Store& s = WithTenThousand(kind);
  size_t n = 0;
  for (auto _ : state) {
    auto all = s.List("");
    if (!all.ok()) {
      state.SkipWithError("List ebaõnnestus");
      break;
    }
    n = all->size();
  }
  state.counters["analyses"] = static_cast<double>(n);
}
BENCHMARK_CAPTURE(BM_List, Postgres, Kind::Postgres)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_List, Sqlite, Kind::Sqlite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
