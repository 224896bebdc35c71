// Benchmarks of the spreadsheet exports of tests/data/typical_analysis.json,
// each beside a plain reference measured in the same run.
//
//   build/bin/table_bench
//
// Target: the workbook (XLSX, in memory) under 20 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/typical.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "report/table/table.h"

namespace {

using core::analysis::Analysis;

const Analysis& Typical() { return bench::TypicalAnalysis(); }

void BM_Csv(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto csv = report::table::Csv(a);
    benchmark::DoNotOptimize(csv);
  }
}
BENCHMARK(BM_Csv);

// Reference: the wire form of the same result (all of it, not only the series).
void BM_RefResultJson(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto json = core::base::json::Write(*a.Result);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_RefResultJson);

void BM_Xlsx(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto bytes = report::table::Xlsx(a);
    if (!bytes.ok()) state.SkipWithError(bytes.error().message.c_str());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);

// Reference: libxlsxwriter alone, one sheet with the projection's cells and
// nothing else, written to a file and not read back.
void BM_RefBareWorkbook(benchmark::State& state) {
  const Analysis& a = Typical();
  const std::string path = "/tmp/kaalukoda-bench-" + std::to_string(::getpid()) + ".xlsx";
  for (auto _ : state) {
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(book, nullptr);
    lxw_row_t row = 0;
    for (const auto& s : a.Result->Scenarios) {
      for (const auto& p : s.Series) {
        worksheet_write_string(ws, row, 0, s.ID.c_str(), nullptr);
        worksheet_write_string(ws, row, 1, s.Name.c_str(), nullptr);
        worksheet_write_string(ws, row, 2, s.Kind.value.c_str(), nullptr);
        worksheet_write_number(ws, row, 3, static_cast<double>(p.Year), nullptr);
        worksheet_write_number(ws, row, 4, p.Low, nullptr);
        worksheet_write_number(ws, row, 5, p.Central, nullptr);
        worksheet_write_number(ws, row, 6, p.High, nullptr);
        ++row;
      }
    }
    if (workbook_close(book) != LXW_NO_ERROR) state.SkipWithError("workbook_close");
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_RefBareWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
