// The JSON wire form of the analysis: reading into an Analysis and writing it
// back, against simdjson's DOM parse (one parser, reused) and RapidJSON's DOM
// parse with full-precision numbers and its Writer, on the same bytes.
//
//   build/bin/json_bench
//   build/bin/json_bench --benchmark_filter=PeakMemory
//   build/bin/json_bench --write_documents=DIR   (writes typical.json and large.json, runs nothing)
//
// Two generated documents: a typical analysis of about 30 KB and a large one
// of about 32 MiB (the service's reply cap) with many model calls, sources,
// long series and Estonian texts. Series hold whole numbers of persons; the
// projection (eight scenarios over 31 years) holds full-precision values.
// After the runs a summary prints the read and write speeds as ratios of the
// references. Freeing what a run made (the record, the DOM, the output text)
// is left out of every timing. PeakMemory reads the large document once and
// reports the heap that the read needed at its peak, as a multiple of the
// document's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "bench/generated.h"
#include "core/base/json.h"
#include "simdjson.h"

// ---------------------------------------------------------------------------
// Heap accounting for PeakMemory: on only while that benchmark reads.

namespace {
bool g_track = false;
long long g_live = 0;
long long g_peak = 0;

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (g_track) {
    g_live += static_cast<long long>(malloc_usable_size(p));
    if (g_live > g_peak) g_peak = g_live;
  }
  return p;
}

void Release(void* p) {
  if (!p) return;
  if (g_track) g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

namespace json = core::base::json;
using core::analysis::Analysis;

using bench::Document;

const std::string& Doc(int which) {
  static const std::string typical = Document(30 * 1024);
  static const std::string large = Document(32 * 1024 * 1024 - 256 * 1024);
  return which == 0 ? typical : large;
}

const char* Name(int which) { return which == 0 ? "typical" : "32MiB"; }

// ---------------------------------------------------------------------------

void BM_Read(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto a = json::Read<Analysis>(doc);
    if (!a.ok()) state.SkipWithError(a.error().message.c_str());
    benchmark::DoNotOptimize(a);
    state.PauseTiming();  // freeing the record is not reading it
    { auto done = std::move(a); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_Write(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  const Analysis a = *json::Read<Analysis>(doc);
  for (auto _ : state) {
    auto w = json::Write(a);
    benchmark::DoNotOptimize(w);
    state.PauseTiming();
    { auto done = std::move(w); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    if (error) state.SkipWithError(simdjson::error_message(error));
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_RapidjsonDom(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
    if (d->HasParseError()) state.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(d);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_RapidjsonWriter(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
  for (auto _ : state) {
    auto sb = std::make_unique<rapidjson::StringBuffer>();
    rapidjson::Writer<rapidjson::StringBuffer> w(*sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb->GetString());
    state.PauseTiming();
    sb.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

void BM_PeakMemory(benchmark::State& state) {
  const std::string& doc = Doc(1);
  for (auto _ : state) {
    g_live = 0;
    g_peak = 0;
    g_track = true;
    auto a = json::Read<Analysis>(doc);
    g_track = false;
    if (!a.ok()) state.SkipWithError(a.error().message.c_str());
    benchmark::DoNotOptimize(a);
  }
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1024 * 1024);
  state.counters["peak_heap_MiB"] = static_cast<double>(g_peak) / (1024 * 1024);
  state.counters["peak_per_doc"] = static_cast<double>(g_peak) / static_cast<double>(doc.size());
}

BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonDom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Console output as usual, then the speeds of reading and writing against the references.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      speed_[name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* arg : {"0", "1"}) {
      auto get = [&](const char* fn) {
        auto it = speed_.find(std::string(fn) + "/" + arg);
        return it == speed_.end() ? std::nan("") : it->second;
      };
      double read = get("BM_Read"), write = get("BM_Write"), simd = get("BM_SimdjsonDom"),
             rapid = get("BM_RapidjsonDom"), rapid_write = get("BM_RapidjsonWriter");
      if (std::isnan(read) && std::isnan(write)) continue;
      std::printf("\n%s: read %.3f GB/s = %.2fx simdjson DOM (target >= 0.35), %.2fx RapidJSON DOM (target >= 1.5)\n",
                  Name(arg[0] - '0'), read / 1e9, read / simd, read / rapid);
      std::printf("%s: write %.3f GB/s (target >= 1) = %.2fx RapidJSON Writer (target >= 2)\n", Name(arg[0] - '0'),
                  write / 1e9, write / rapid_write);
    }
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

bool WriteDocuments(const std::string& dir) {
  for (int which : {0, 1}) {
    std::string path = dir + (which == 0 ? "/typical.json" : "/large.json");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(Doc(which).data(), 1, Doc(which).size(), f) == Doc(which).size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return false;
  }
  return true;
}

int main(int argc, char** argv) {
  const std::string flag = "--write_documents=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(flag, 0) == 0) {
      if (WriteDocuments(a.substr(flag.size()))) return 0;
      std::fprintf(stderr, "cannot write the documents into %s\n", a.substr(flag.size()).c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("documents: typical %zu bytes, large %zu bytes\n", Doc(0).size(), Doc(1).size());
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
