// Generated analyses for the benchmarks: deterministic, so every run measures
// the same bytes. Generate(units) repeats the growing parts (model calls,
// sources, questions, impacts, parties, risks, coverage series; up to eight
// scenarios projected over 31 years in full precision) units times;
// Document(bytes) writes the one whose wire form is about that long.
//
//   const std::string big = bench::Document(32 * 1024 * 1024 - 256 * 1024);  // about 32 MiB
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/analysis/analysis.h"
#include "core/base/json.h"

namespace bench {

using core::analysis::Analysis;

// A xorshift generator with a fixed starting state, so every process draws the same sequence and
// the generated documents come out byte for byte the same on each run.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Reduces the next draw modulo n, so n must be at least 1; Below(3) == 0 is how callers pick
  // about one case in three.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Keeps the top 53 bits of the next draw and divides by the constant to give a fraction below
  // one; callers scale it into their own ranges.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

inline const char* const kWords[] = {
    "noored",    "energiajoogid", "müük",       "keeld",        "kofeiin",     "õppimine",   "uni",
    "tervis",    "järelevalve",   "müüja",      "kontrollib",   "vanust",      "sihtrühm",   "mõju",
    "väheneb",   "kasvab",        "eeldus",     "andmed",       "Statistikaamet", "küsitlus", "õpilased",
    "kool",      "omavalitsus",   "tõenäoliselt", "„kõrge“",    "riskid",      "šokolaad",   "žürii",
    "ühiskond",  "–",             "—",          "…",            "põhjus",      "tagajärg",   "hinnang",
    "mudel",     "piirkond",      "Tartu",      "Pärnu",        "Ida-Virumaa", "aasta",      "võrra",
};

// Draws `words` words from kWords, separated by single spaces and ending with a period. For
// example, Text(r, 2) gives "w1 w2.", while zero words give an empty string with no period.
inline std::string Text(Rng& r, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[r.Below(std::size(kWords))];
  }
  if (!s.empty()) s += '.';
  return s;
}

// Adds up to 31536000 seconds to the fixed base and whole milliseconds as nanoseconds (0 to
// 999000000). About one time in three gets a 7200-second offset, so both offset forms are written.
inline core::base::Time At(Rng& r) {
  core::base::Time t = core::base::FromUnix(1735689600 + static_cast<std::int64_t>(r.Below(31536000)),
                                            static_cast<std::int32_t>(r.Below(1000) * 1000000));
  if (r.Below(3) == 0) {
    t.offset_seconds = 7200;
  }
  return t;
}

// Value falls in [0, 0.3) and Half is a third of it, so Value ± Half stays inside Min 0 and Max 1.
inline core::scenario::Assumption Assume(Rng& r, const char* key) {
  core::scenario::Assumption a;
  a.Key = key;
  a.Title = Text(r, 3);
  a.Unit = "osakaal";
  a.Value = r.Unit() * 0.3;
  a.Half = a.Value / 3;
  a.Min = 0;
  a.Max = 1;
  a.Step = 0.01;
  a.Basis = Text(r, 12);
  a.Label = "EELDUS";
  return a;
}

// The ID is "RV" followed by 240 + i, so sources made with different i get different IDs, and URL
// and APIEndpoint both end with that ID.
inline core::source::Meta Source(Rng& r, size_t i) {
  core::source::Meta m;
  m.ID = "RV" + std::to_string(240 + i);
  m.Name = Text(r, 6);
  m.Owner = "Statistikaamet";
  m.Coverage = Text(r, 8);
  m.Updated = "2025-02-14";
  m.Quality = Text(r, 10);
  m.Licence = "CC BY 4.0";
  m.Kind = "statistika";
  m.URL = "https://andmed.stat.ee/et/stat/" + m.ID;
  m.APIEndpoint = "https://andmed.stat.ee/api/v1/et/stat/" + m.ID;
  return m;
}

// Points end at year 2024: with points = 75, the first year is 1950. Each value is rounded to a
// whole number of persons. The walk then moves by a random factor within ±2% per step.
inline core::source::Series Series(Rng& r, size_t i, size_t points) {
  core::source::Series s;
  s.Meta = Source(r, i);
  s.Indicator = Text(r, 4);
  s.Query = R"({"query":[{"code":"Vanus","selection":{"filter":"item","values":["13","14","15","16","17"]}}]})";
  s.QueryHash = "sha256:9f2c1e7a54b0d3e8" + std::to_string(i);
  s.FetchedAt = At(r);
  s.Live = r.Below(2) == 0;
  double v = 50000 + r.Unit() * 20000;  // persons: whole numbers
  for (size_t k = 0; k < points; ++k) {
    s.Points.push_back({static_cast<std::int64_t>(2025 - points + k), std::round(v)});
    v *= 1 + (r.Unit() - 0.5) * 0.04;
  }
  return s;
}

// Optional parts depend on i, not on r: odd i gets a Fingerprint, every fifth is Cached, every
// seventh has a FallbackReason and every eleventh is Repaired. CostUSD is derived from the drawn
// token counts.
inline core::analysis::ModelCall Call(Rng& r, size_t i) {
  core::analysis::ModelCall m;
  m.Purpose = Text(r, 2);
  m.Provider = "näidispakkuja";
  m.Model = "mudel-" + std::to_string(i % 3);
  if (i % 2) m.Fingerprint = "fp_" + std::to_string(r.Next() % 1000000);
  m.PromptHash = "sha256:" + std::to_string(r.Next());
  m.PromptVersion = "2025-01";
  m.Cached = i % 5 == 0;
  if (i % 7 == 0) m.FallbackReason = Text(r, 9);
  m.InTokens = static_cast<std::int64_t>(r.Below(5000));
  m.OutTokens = static_cast<std::int64_t>(r.Below(2000));
  m.CostUSD = static_cast<double>(m.InTokens) * 0.0000025 + static_cast<double>(m.OutTokens) * 0.00001;
  m.LatencyMS = static_cast<std::int64_t>(r.Below(10000));
  m.At = At(r);
  if (i % 11 == 0) {
    m.Repaired = true;
    m.Dropped = {Text(r, 3), Text(r, 2)};
  }
  return m;
}

// years must be at least 1 because End is taken from Series.back(). The central value grows 1.5% a
// year. Low is central minus a spread of 20–40% of it, and High is central plus 1.1 times that
// spread.
inline core::scenario::ScenarioResult ScenarioRun(Rng& r, size_t i, size_t years) {
  core::scenario::ScenarioResult s;
  s.ID = "s-" + std::to_string(i);
  s.Name = Text(r, 4);
  s.Kind = i == 0 ? "baas" : "alternatiiv";
  s.Coverage = r.Unit();
  double c = 8000 + r.Unit() * 1000;
  for (size_t y = 0; y < years; ++y) {
    double spread = c * (0.2 + r.Unit() * 0.2);
    s.Series.push_back({static_cast<std::int64_t>(2024 + y), c - spread, c, c + spread * 1.1});
    c *= 1.015;
  }
  s.End = s.Series.back();
  s.Diff = {s.End.Year, -s.End.Low / 7, -s.End.Central / 9, -s.End.High / 11};
  s.DiffPct = s.Diff.Central / s.End.Central;
  s.Uncertainty = "keskmine";
  return s;
}

// One analysis with `units` repetitions of its growing parts.
inline Analysis Generate(size_t units) {
  // A fresh Rng on each call makes Generate(n) repeatable. Every draw shifts all later ones,
  // though, so reordering or adding a draw here changes every value after it.
  Rng r;
  Analysis a;
  a.ID = "bench-analuus";
  a.Title = Text(r, 7);
  a.Idea = Text(r, 60);
  a.Seeded = true;
  a.CreatedAt = At(r);
  a.UpdatedAt = At(r);
  a.Hypothesis.Idea = a.Idea;
  a.Hypothesis.Statement = Text(r, 30);
  for (const auto& k : core::hypothesis::FieldOrder()) {
    core::hypothesis::Set(a.Hypothesis, k, Text(r, 20), "AI-SÜNTEES");
  }
  a.Target = {13, 17};
  a.TargetText = Text(r, 4);
  a.AgeBased = true;
  a.Indicator = Text(r, 5);
  a.Prevalence = Assume(r, "p");
  a.Trend = Assume(r, "d");
  a.Horizon = 10;
  a.Population = Series(r, 0, 75);
  a.Result.emplace();
  a.Result->ModelID = "zq-cohort-v1";
  a.Result->Formula = "A(t) = P(t) · p · (1+d)^t · (1 − e · k · c)";
  a.Result->ComputedAt = At(r);
  a.Result->BaseYear = 2024;
  a.Result->BasePop = a.Population.Last().Value;
  a.Result->Trend = 778.3;
  a.Result->History = a.Population.Points;
  // Each unit adds a model call. Every third unit adds a source, every fourth adds a question,
  // impact, party and risk, and every sixth adds a coverage series.
  for (size_t i = 0; i < units; ++i) {
    a.ModelCalls.push_back(Call(r, i));
    if (i % 3 == 0) a.Sources.push_back(Source(r, i));
    if (i % 4 == 0) {
      a.Questions.push_back({"q" + std::to_string(i), Text(r, 12), Text(r, 10), core::hypothesis::FieldOrder()[i % 9],
                             i % 8 == 0 ? Text(r, 8) : "", "AI-SÜNTEES"});
      a.Impacts.push_back({"i" + std::to_string(i), core::impact::Categories()[i % 7], Text(r, 8), i % 2 == 0, "+",
                           Text(r, 10), "kõrge", Text(r, 6), false, "AI-SÜNTEES"});
      a.Parties.push_back({"p" + std::to_string(i), Text(r, 3), core::stakeholder::Kinds()[i % 5], Text(r, 6),
                           Text(r, 4), Text(r, 10), Text(r, 8), "tugev", "AI-SÜNTEES", false, ""});
      a.Risks.push_back({core::risk::Types()[i % 10], Text(r, 14), "keskmine", "EELDUS"});
    }
    if (i % 6 == 0) {  // a long coverage series; only the first keys name scenarios
      a.Coverage["s-" + std::to_string(i)] = Series(r, i, 60);
    }
    // The cap of eight scenarios is reached at i = 42. Later sixth units still add coverage series
    // under "s-<i>" keys that match no scenario.
    if (i % 6 == 0 && a.Scenarios.size() < 8) {  // projected over 30 years, in full precision
      core::scenario::Scenario s;
      s.ID = "s-" + std::to_string(i);
      s.Name = Text(r, 4);
      s.Kind = "alternatiiv";
      s.Description = Text(r, 20);
      s.Mechanism = Text(r, 12);
      s.Ages = {13, 17};
      s.Effect = Assume(r, "e");
      s.Compliance = Assume(r, "k");
      s.TextLabel = "AI-SÜNTEES";
      a.Scenarios.push_back(s);
      a.Result->Scenarios.push_back(ScenarioRun(r, i, 31));
      // Swing starts at zero and is filled on the next line from the entry's High and Low.
      a.Result->Sensitivity.push_back({s.Effect.Key, s.Effect.Title, -1500.25 * r.Unit(), -2775.5 * r.Unit(), 0});
      a.Result->Sensitivity.back().Swing = std::fabs(a.Result->Sensitivity.back().High - a.Result->Sensitivity.back().Low);
    }
  }
  // The projection is a copy of the first scenario's series, or empty when units is 0 and no
  // scenario was made.
  a.Result->Projection = a.Result->Scenarios.empty() ? std::vector<core::scenario::RangePoint>{}
                                                      : a.Result->Scenarios.front().Series;
  a.Result->Inputs = core::analysis::Inputs(a);
  a.Result->Inputs.Coverage.clear();  // the coverage series travel once, in the analysis
  return a;
}

// Aborts the process instead of returning an error, so no benchmark ever times a document that
// failed to write.
inline std::string MustWrite(const Analysis& a) {
  auto w = core::base::json::Write(a);
  if (!w.ok()) {
    std::fprintf(stderr, "write failed: %s\n", w.error().message.c_str());
    std::abort();
  }
  return *w;
}

// The document with about `bytes` bytes: a first guess, then scaled.
inline std::string Document(size_t bytes) {
  // Size is not proportional to units, because of the fixed parts and the scenario cap, so the
  // guess is rescaled three times. For example, if 16 units wrote 400000 bytes, a target of
  // 33292288 gives 16 · 33292288 / 400000 ≈ 1331 units. max keeps at least one unit when the
  // target is tiny.
  size_t units = 16;
  std::string doc = MustWrite(Generate(units));
  for (int round = 0; round < 3; ++round) {
    units = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(units) * static_cast<double>(bytes) /
                                                    static_cast<double>(doc.size())));
    doc = MustWrite(Generate(units));
  }
  return doc;
}

}  // namespace bench
