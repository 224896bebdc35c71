// Helpers private to the scenario package.
#pragma once

#include <cmath>
#include <limits>

namespace core::scenario {

// The floating-point minimum in which a NaN operand gives NaN, except that the
// minimum with −∞ is −∞; of +0 and −0 it is −0.
inline double nanMin(double x, double y) {
  if (x < y) return x;  // neither is NaN
  if (y < x) return y;
  if (x == -std::numeric_limits<double>::infinity() || y == -std::numeric_limits<double>::infinity()) {
    return -std::numeric_limits<double>::infinity();
  }
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  return std::signbit(x) ? x : y;  // equal: only ±0 can differ
}

// The floating-point maximum in which a NaN operand gives NaN, except that the
// maximum with +∞ is +∞; of +0 and −0 it is +0.
inline double nanMax(double x, double y) {
  if (x > y) return x;  // neither is NaN
  if (y > x) return y;
  if (x == std::numeric_limits<double>::infinity() || y == std::numeric_limits<double>::infinity()) {
    return std::numeric_limits<double>::infinity();
  }
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  return std::signbit(x) ? y : x;  // equal: only ±0 can differ
}

// max(lo, min(hi, x)) with the minimum and maximum above. Where lo > hi the result is lo.
double clamp(double x, double lo, double hi);

}  // namespace core::scenario
