// Benchmarks of the charts: the projection and sensitivity SVG of
// tests/data/typical_analysis.json, beside writing the same result as JSON
// (the wire form's writer over the same numbers) in the same run.
//
//   build/bin/chart_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/typical.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "report/chart/chart.h"

namespace {

using core::analysis::Analysis;
namespace chart = report::chart;

const Analysis& Typical() { return bench::TypicalAnalysis(); }

// The geometry alone.
void BM_ProjectionGeometry(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto c = chart::Projection(a);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ProjectionGeometry);

// The projection chart as a caller draws it: geometry and SVG.
void BM_ProjectionSVG(benchmark::State& state) {
  const Analysis& a = Typical();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = chart::ToSVG(*chart::Projection(a));
    bytes = svg.size();
    benchmark::DoNotOptimize(svg);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ProjectionSVG);

void BM_SensitivitySVG(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    std::string svg = chart::ToSVG(*chart::Sensitivity(a));
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_SensitivitySVG);

// Reference: the projection result written in the wire form.
void BM_RefResultJSON(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto s = core::base::json::Write(*a.Result);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RefResultJSON);

}  // namespace

BENCHMARK_MAIN();
