// Benchmarks of the analysis engine: Run and Recompute,
// each beside a plain reference measured in the same run.
//
//   build/bin/engine_bench            # medians of 5 repetitions
//
// Targets: Run with horizon 15 and four scenarios under 5 µs; Recompute of
// tests/data/typical_analysis.json under 20 µs.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bench/typical.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/scenario/scenario.h"

namespace {

using core::analysis::Analysis;
namespace scenario = core::scenario;

const Analysis& Typical() { return bench::TypicalAnalysis(); }

// The fixture's inputs (ten population points, two coverage series, a baseline,
// an intervention and two alternatives) with horizon 15.
scenario::Inputs Inputs15() {
  scenario::Inputs in = core::analysis::Inputs(Typical());
  in.Horizon = 15;
  return in;
}

const core::base::Time kNow = core::base::FromUnix(1767225600);

// Run as a caller calls it: the Inputs are copied into the by-value parameter.
void BM_Run(benchmark::State& state) {
  const scenario::Inputs in = Inputs15();
  for (auto _ : state) {
    auto r = scenario::Run(in, kNow);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Run);

// Run without the caller's copy: the Inputs are moved in (the copy is made
// outside the timed region).
void BM_RunMovedInputs(benchmark::State& state) {
  const scenario::Inputs in = Inputs15();
  for (auto _ : state) {
    state.PauseTiming();
    scenario::Inputs copy = in;
    state.ResumeTiming();
    auto r = scenario::Run(std::move(copy), kNow);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunMovedInputs);

// Reference: copying the Inputs once, which every Run by value needs.
void BM_RefInputsCopy(benchmark::State& state) {
  const scenario::Inputs in = Inputs15();
  for (auto _ : state) {
    scenario::Inputs copy = in;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RefInputsCopy);

// The numbers of Run's sixteen corners, with no records and no allocation.
struct Bare {
  double P[16];
  double pe[2], de[2], p0, d0;
  double e[4][2], k[4][2], e0[4], k0[4], c[4];
};

Bare MakeBare() {
  const scenario::Inputs in = Inputs15();
  Bare b{};
  for (int t = 0; t < 16; ++t) b.P[t] = 73480 + 1500.7 * t;
  b.pe[0] = in.Prevalence.Low();
  b.pe[1] = in.Prevalence.High();
  b.de[0] = in.Trend.Low();
  b.de[1] = in.Trend.High();
  b.p0 = in.Prevalence.Value;
  b.d0 = in.Trend.Value;
  for (int s = 0; s < 4; ++s) {
    const scenario::Scenario& sc = in.Scenarios[s];
    b.e[s][0] = sc.Effect.Low();
    b.e[s][1] = sc.Effect.High();
    b.k[s][0] = sc.Compliance.Low();
    b.k[s][1] = sc.Compliance.High();
    b.e0[s] = sc.Effect.Value;
    b.k0[s] = sc.Compliance.Value;
    b.c[s] = s == 0 ? 0 : 0.9;
  }
  return b;
}

// Reference 1: the bare formula A = P(t) · p · (1+d)^t · (1 − e · k · c) evaluated
// for 4 scenarios × 16 years × (16 corners + the central value), with std::pow each
// time and std::min/std::max — what a direct transcription costs.
void BM_RefCornersNaive(benchmark::State& state) {
  Bare b = MakeBare();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&b);
    double sink = 0;
    for (int s = 0; s < 4; ++s) {
      for (int t = 0; t < 16; ++t) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int ip = 0; ip < 2; ++ip)
          for (int id = 0; id < 2; ++id)
            for (int ie = 0; ie < 2; ++ie)
              for (int ik = 0; ik < 2; ++ik) {
                const double v = ((b.P[t] * b.pe[ip]) * std::pow(1 + b.de[id], t)) *
                                 (1 - (b.e[s][ie] * b.k[s][ik]) * b.c[s]);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
              }
        const double central = ((b.P[t] * b.p0) * std::pow(1 + b.d0, t)) * (1 - (b.e0[s] * b.k0[s]) * b.c[s]);
        sink += lo + hi + central;
      }
    }
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_RefCornersNaive);

// Reference 2: the same numbers with the powers hoisted out of the corner loop
// (three pow per year, as Run does) — the floor for the arithmetic alone.
void BM_RefCornersHoisted(benchmark::State& state) {
  Bare b = MakeBare();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&b);
    double g[3][16];
    for (int t = 0; t < 16; ++t) {
      g[0][t] = std::pow(1 + b.de[0], t);
      g[1][t] = std::pow(1 + b.de[1], t);
      g[2][t] = std::pow(1 + b.d0, t);
    }
    double sink = 0;
    for (int s = 0; s < 4; ++s) {
      for (int t = 0; t < 16; ++t) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int ip = 0; ip < 2; ++ip)
          for (int id = 0; id < 2; ++id) {
            const double base = (b.P[t] * b.pe[ip]) * g[id][t];
            for (int ie = 0; ie < 2; ++ie)
              for (int ik = 0; ik < 2; ++ik) {
                const double v = base * (1 - (b.e[s][ie] * b.k[s][ik]) * b.c[s]);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
              }
          }
        sink += lo + hi + ((b.P[t] * b.p0) * g[2][t]) * (1 - (b.e0[s] * b.k0[s]) * b.c[s]);
      }
    }
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_RefCornersHoisted);

// Recompute of the typical fixture (horizon 6, four scenarios, nine hypothesis
// fields). Recompute is idempotent for a fixed time, so one analysis serves.
void BM_Recompute(benchmark::State& state) {
  Analysis a = Typical();
  for (auto _ : state) {
    core::analysis::Recompute(a, kNow);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Recompute);

// References for Recompute: its two big parts on their own.
void BM_RefRecomputeRun(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto r = scenario::Run(core::analysis::Inputs(a), kNow);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefRecomputeRun);

void BM_RefDetectFlaws(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    auto f = core::hypothesis::DetectFlaws(&a.Hypothesis);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_RefDetectFlaws);

// Reference: copying the whole analysis record once.
void BM_RefAnalysisCopy(benchmark::State& state) {
  const Analysis& a = Typical();
  for (auto _ : state) {
    Analysis copy = a;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RefAnalysisCopy);

}  // namespace

int main(int argc, char** argv) {
  // Medians by default; flags given on the command line still win.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), agg.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
