// The cohort projection model: Run, OLS and Uncertainty.
//
// Every figure is computed with the expression and the operand order of the
// model, A = ((P(t) · p) · (1+d)^t) · (1 − (e · k) · c); the loops only reuse
// sub-expressions that are equal bit for bit ((1+d)^t per d and year, P(t) · p
// per p and year, 1 − (e · k) · c per e and k), so the results are exactly
// those of the naive sixteen-corner evaluation. The corners run p outermost and
// k innermost: index q = 2·(p end) + (d end) and r = 2·(e end) + (k end).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/scenario/internal.h"
#include "core/scenario/scenario.h"

namespace core::scenario {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxHorizon = 15;
constexpr std::int64_t kDefaultHorizon = 5;
constexpr size_t kTrendWindow = 10;
constexpr std::int64_t kFirstYear = 1;
constexpr std::int64_t kLastYear = 9999;

// "aasta 12345 on väljaspool vahemikku 1–9999" for the years the projection can show.
base::Error yearOutOfRange(std::string_view what, std::int64_t year) {
  std::string m(what);
  m += " aasta ";
  m += std::to_string(year);
  m += " on väljaspool vahemikku 1\u20139999";
  return base::Error{std::move(m)};
}

// The least and greatest of the sixteen values, as nanMin and nanMax folded over
// them from +∞ and −∞ give them. The plain comparisons below agree with that
// fold whenever no value is NaN and neither result is a zero (whose sign the
// fold chooses); only then is the exact fold run again. This keeps the hot loop
// free of unpredictable branches.
inline void range16(const double* v, double& lo, double& hi) {
  // Four independent lanes so that the comparisons do not wait on each other;
  // the sum is NaN whenever a value is NaN (and sometimes otherwise, which only
  // costs the exact fold).
  double l[4] = {v[0], v[1], v[2], v[3]}, h[4] = {v[0], v[1], v[2], v[3]}, sum[4] = {v[0], v[1], v[2], v[3]};
  for (size_t i = 4; i < 16; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const double x = v[i + j];
      l[j] = x < l[j] ? x : l[j];
      h[j] = x > h[j] ? x : h[j];
      sum[j] += x;
    }
  }
  const double l01 = l[1] < l[0] ? l[1] : l[0], l23 = l[3] < l[2] ? l[3] : l[2];
  const double h01 = h[1] > h[0] ? h[1] : h[0], h23 = h[3] > h[2] ? h[3] : h[2];
  double a = l23 < l01 ? l23 : l01, b = h23 > h01 ? h23 : h01;
  if (std::isnan((sum[0] + sum[1]) + (sum[2] + sum[3])) || a == 0 || b == 0) {
    a = kInf;
    b = -kInf;
    for (size_t i = 0; i < 16; ++i) {
      a = nanMin(a, v[i]);
      b = nanMax(b, v[i]);
    }
  }
  lo = a;
  hi = b;
}

}  // namespace

std::pair<double, double> OLS(std::span<const source::Point> points) {
  const size_t n = points.size();
  if (n == 0) return {0, 0};
  if (n == 1) return {points[0].Value, 0};
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const source::Point& pt : points) {
    const double x = static_cast<double>(pt.Year);
    sx += x;
    sy += pt.Value;
    sxx += x * x;
    sxy += x * pt.Value;
  }
  const double fn = static_cast<double>(n);
  const double den = fn * sxx - sx * sx;
  if (den == 0) return {sy / fn, 0};
  const double b = (fn * sxy - sy * sx) / den;
  const double a = (sy - sx * b) / fn;
  return {a, b};
}

std::string_view Uncertainty(const RangePoint& r) {
  if (r.Central == 0) return "kõrge";
  const double rel = (r.High - r.Low) / std::fabs(r.Central);
  if (rel > 0.5) return "kõrge";
  if (rel > 0.2) return "keskmine";
  return "madal";
}

namespace {

using Years = std::array<double, kMaxHorizon + 1>;  // one value per year t = 0 … H; at most 16

// Steps 1, 2, 2a and 8: the checks that refuse the inputs. The horizon outside
// 1…15 becomes 5 in place, in the working copy that the result keeps.
base::Result<void> checkInputs(Inputs& in) {
  // 1. A population is required.
  if (in.Population.Points.empty()) return base::Error{"sihtrühma rahvastikuandmed puuduvad"};

  // 2. Horizon outside 1…15 becomes 5.
  if (in.Horizon < 1 || in.Horizon > kMaxHorizon) in.Horizon = kDefaultHorizon;
  const std::int64_t H = in.Horizon;

  // 2a. Every year shown lies in 1…9999: the history's and, counted on from the
  // last of them, the projection's (so that Y0 + t cannot overflow).
  for (const source::Point& pt : in.Population.Points) {
    if (pt.Year < kFirstYear || pt.Year > kLastYear) return yearOutOfRange("rahvastikuandmete", pt.Year);
  }
  if (in.Population.Points.back().Year + H > kLastYear) {
    return yearOutOfRange("prognoosi", in.Population.Points.back().Year + H);
  }

  // 8 (tested here, before anything is built; steps 3–7 cannot fail): the baseline.
  for (const Scenario& s : in.Scenarios) {
    if (s.Kind == "baas") return base::Ok();
  }
  return base::Error{"baasstsenaarium puudub"};
}

// Steps 3 and 4: the trend over the last ten points and the population line
// P(t) through the base point, never below 0.
struct PopulationLine {
  double Trend = 0;  // b of the fit
  Years P{};
};

PopulationLine populationLine(const std::vector<source::Point>& pop, size_t years) {
  // 3. Trend over the last ten points.
  const size_t from = pop.size() > kTrendWindow ? pop.size() - kTrendWindow : 0;
  const auto [a, b] = OLS(std::span<const source::Point>(pop).subspan(from));

  // 4. The population line through the base point.
  const std::int64_t Y0 = pop.back().Year;
  const double B = pop.back().Value;
  const double off = B - (a + b * static_cast<double>(Y0));
  PopulationLine line;
  line.Trend = b;
  for (size_t t = 0; t < years; ++t) {
    const double y = static_cast<double>(Y0 + static_cast<std::int64_t>(t));
    line.P[t] = nanMax(0, (a + b * y) + off);
  }
  return line;
}

// Step 7. Coverage table: c per scenario into cov (one per scenario); scenarios
// sharing an ID share the value computed for the last of them.
void coverageTable(const Inputs& in, double B, double* cov) {
  const size_t n = in.Scenarios.size();
  for (size_t i = 0; i < n; ++i) {
    const Scenario& s = in.Scenarios[i];
    double c = 1;
    if (auto it = in.Coverage.find(s.ID); it != in.Coverage.end() && !it->second.Points.empty() && B > 0) {
      c = clamp(it->second.Last().Value / B, 0, 1);
    }
    if (s.Kind == "baas") c = 0;
    cov[i] = c;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = n; j-- > i + 1;) {
      if (in.Scenarios[j].ID == in.Scenarios[i].ID) {
        cov[i] = cov[j];
        break;
      }
    }
  }
}

// Step 9. Shared factors. The prevalence and trend ends are the same for every
// scenario: base[q][t] = (P(t) · p) · (1+d)^t for the four (p, d) ends in
// corner order, and base0[t] for the central values.
struct Factors {
  size_t years = 0, h = 0;  // H + 1 and H
  std::int64_t Y0 = 0;
  double p0 = 0, d0 = 0;
  double pEnds[2] = {}, dEnds[2] = {};
  Years P{}, g0{}, gEnd[2]{}, base0{};
  std::array<Years, 4> baseEnd{};
  double E0 = 0;  // base0[H]
};

Factors sharedFactors(const Inputs& in, const Years& P, std::int64_t Y0) {
  Factors f;
  f.h = static_cast<size_t>(in.Horizon);
  f.years = f.h + 1;
  f.Y0 = Y0;
  f.P = P;
  const Assumption& prev = in.Prevalence;
  const Assumption& trend = in.Trend;
  f.p0 = prev.Value;
  f.d0 = trend.Value;
  f.pEnds[0] = prev.Low();
  f.pEnds[1] = prev.High();
  f.dEnds[0] = trend.Low();
  f.dEnds[1] = trend.High();
  for (size_t t = 0; t < f.years; ++t) {
    const double ft = static_cast<double>(t);
    f.g0[t] = std::pow(1 + f.d0, ft);
    f.gEnd[0][t] = std::pow(1 + f.dEnds[0], ft);
    f.gEnd[1][t] = std::pow(1 + f.dEnds[1], ft);
  }
  for (size_t t = 0; t < f.years; ++t) {
    f.base0[t] = (P[t] * f.p0) * f.g0[t];
    for (size_t q = 0; q < 4; ++q) f.baseEnd[q][t] = (P[t] * f.pEnds[q / 2]) * f.gEnd[q % 2][t];
  }
  f.E0 = f.base0[f.h];
  return f;
}

// Step 10 for one scenario of coverage c.
ScenarioResult scenarioResult(const Scenario& s, double c, const Factors& fs) {
  const bool isBase = s.Kind == "baas";
  const double eLow = isBase ? 0 : s.Effect.Low(), eHigh = isBase ? 0 : s.Effect.High();
  const double kLow = s.Compliance.Low(), kHigh = s.Compliance.High();
  const double e0 = isBase ? 0 : s.Effect.Value, k0 = s.Compliance.Value;
  // f[r] = 1 − (e · k) · c for the four (e, k) ends in corner order.
  const double f[4] = {1 - (eLow * kLow) * c, 1 - (eLow * kHigh) * c, 1 - (eHigh * kLow) * c,
                       1 - (eHigh * kHigh) * c};
  const double f0 = 1 - (e0 * k0) * c;

  ScenarioResult sr;
  sr.ID = s.ID;
  sr.Name = s.Name;
  sr.Kind = s.Kind;
  sr.Coverage = c;
  sr.Series.reserve(fs.years);
  double v[16];
  for (size_t t = 0; t < fs.years; ++t) {
    for (size_t q = 0; q < 4; ++q) {
      const double bq = fs.baseEnd[q][t];
      for (size_t r = 0; r < 4; ++r) v[4 * q + r] = bq * f[r];
    }
    double lo, hi;
    range16(v, lo, hi);
    sr.Series.push_back(RangePoint{fs.Y0 + static_cast<std::int64_t>(t), lo, fs.base0[t] * f0, hi});
  }
  sr.End = sr.Series.back();

  for (size_t q = 0; q < 4; ++q) {
    const double bq = fs.baseEnd[q][fs.h];
    for (size_t r = 0; r < 4; ++r) v[4 * q + r] = bq * f[r] - bq;
  }
  double dlo, dhi;
  range16(v, dlo, dhi);
  sr.Diff = RangePoint{sr.End.Year, dlo, sr.End.Central - fs.E0, dhi};
  if (fs.E0 > 0) sr.DiffPct = sr.Diff.Central / fs.E0;
  sr.Uncertainty = Uncertainty(sr.End);
  return sr;
}

// Step 11. Sensitivity of the intervention s of coverage c, into sv.
void sensitivity(const Inputs& in, const Scenario& s, double c, const Factors& fs,
                 std::vector<Sensitivity>& sv) {
  const double p0 = fs.p0;
  const double e0 = s.Effect.Value, k0 = s.Compliance.Value;
  const size_t h = fs.h;
  const double PH = fs.P[h];
  // D(p, d, e, k) = A(v, p, d, e, k, H) − Abase(p, d, H).
  auto D = [&](double p, double g, double e, double k) {
    const double ab = (PH * p) * g;
    return ab * (1 - (e * k) * c) - ab;
  };
  const double gH0 = fs.g0[h];
  sv.reserve(4);
  auto row = [&](const Assumption& as, double low, double high) {
    sv.push_back(Sensitivity{as.Key, as.Title, low, high, std::fabs(high - low)});
  };
  row(in.Prevalence, D(fs.pEnds[0], gH0, e0, k0), D(fs.pEnds[1], gH0, e0, k0));
  row(in.Trend, D(p0, fs.gEnd[0][h], e0, k0), D(p0, fs.gEnd[1][h], e0, k0));
  row(s.Effect, D(p0, gH0, s.Effect.Low(), k0), D(p0, gH0, s.Effect.High(), k0));
  row(s.Compliance, D(p0, gH0, e0, s.Compliance.Low()), D(p0, gH0, e0, s.Compliance.High()));
  // Stable insertion sort, greatest swing first; the test is a strict greater-than,
  // so equal swings (and NaN swings) keep the order above.
  for (size_t i = 1; i < sv.size(); ++i) {
    for (size_t j = i; j > 0 && sv[j].Swing > sv[j - 1].Swing; --j) std::swap(sv[j], sv[j - 1]);
  }
}

}  // namespace

base::Result<scenario::Result> Run(Inputs in, base::Time now) {
  // Steps 1, 2, 2a and 8.
  if (auto checked = checkInputs(in); !checked.ok()) return checked.error();
  const size_t years = static_cast<size_t>(in.Horizon) + 1;

  // Steps 3 and 4.
  const std::vector<source::Point>& pop = in.Population.Points;
  const PopulationLine line = populationLine(pop, years);
  const std::int64_t Y0 = pop.back().Year;
  const double B = pop.back().Value;

  // 5. Start the result.
  scenario::Result res;
  res.ModelID = "zq-cohort-v1";
  res.Formula = "A(t) = P(t) \u00b7 p \u00b7 (1+d)^t \u00b7 (1 \u2212 e \u00b7 k \u00b7 c)";
  res.ComputedAt = now.UTC();
  res.BaseYear = Y0;
  res.BasePop = B;
  res.Trend = line.Trend;
  res.History = pop;

  // 6. Projection: the population line.
  res.Projection.reserve(years);
  for (size_t t = 0; t < years; ++t) {
    res.Projection.push_back(RangePoint{Y0 + static_cast<std::int64_t>(t), line.P[t], line.P[t], line.P[t]});
  }

  // 7. Coverage table.
  const size_t n = in.Scenarios.size();
  double covSmall[8];
  std::vector<double> covLarge;
  if (n > 8) covLarge.resize(n);
  double* const cov = n > 8 ? covLarge.data() : covSmall;
  coverageTable(in, B, cov);

  // 9. Shared factors.
  const Factors fs = sharedFactors(in, line.P, Y0);

  // 10. Scenarios in input order.
  res.Scenarios.reserve(n);
  for (size_t i = 0; i < n; ++i) res.Scenarios.push_back(scenarioResult(in.Scenarios[i], cov[i], fs));

  // 11. Sensitivity of the first intervention.
  for (size_t i = 0; i < n; ++i) {
    if (in.Scenarios[i].Kind == "sekkumine") {
      sensitivity(in, in.Scenarios[i], cov[i], fs, res.Sensitivity);
      break;
    }
  }

  // 5 (continued). The inputs as the run used them.
  res.Inputs = std::move(in);
  // 12.
  return res;
}

}  // namespace core::scenario
