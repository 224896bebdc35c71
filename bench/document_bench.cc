// Benchmarks of the documents: the HTML and the Markdown of
// tests/data/typical_analysis.json, and the HTML of a generated analysis of
// about 32 MiB (the service's reply cap; see bench/generated.h) beside
// writing the same analysis in the wire form, its reference.
//
//   build/bin/document_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bench/generated.h"
#include "bench/typical.h"
#include "core/base/json.h"
#include "report/document/document.h"

namespace {

using core::analysis::Analysis;
namespace document = report::document;

const Analysis& Large() {
  static const Analysis a = *core::base::json::Read<Analysis>(bench::Document(32 * 1024 * 1024 - 256 * 1024));
  return a;
}

void BM_HtmlTypical(benchmark::State& state) {
  const Analysis& a = bench::TypicalAnalysis();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string html = document::Html(a);
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_HtmlTypical)->Unit(benchmark::kMicrosecond);

void BM_MarkdownTypical(benchmark::State& state) {
  const Analysis& a = bench::TypicalAnalysis();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string md = document::Markdown(a);
    bytes = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MarkdownTypical)->Unit(benchmark::kMicrosecond);

void BM_HtmlLarge(benchmark::State& state) {
  const Analysis& a = Large();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string html = document::Html(a);
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["MiB"] = double(bytes) / (1024 * 1024);
}
BENCHMARK(BM_HtmlLarge)->Unit(benchmark::kMillisecond);

// Reference: the same analysis in the wire form.
void BM_RefJsonWriteLarge(benchmark::State& state) {
  const Analysis& a = Large();
  size_t bytes = 0;
  for (auto _ : state) {
    auto w = core::base::json::Write(a);
    bytes = w->size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["MiB"] = double(bytes) / (1024 * 1024);
}
BENCHMARK(BM_RefJsonWriteLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
