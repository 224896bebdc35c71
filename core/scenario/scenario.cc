#include "core/scenario/scenario.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "core/scenario/internal.h"

namespace core::scenario {
namespace {

double Min(double x, double y) {
  if ((std::isinf(x) && x < 0) || (std::isinf(y) && y < 0)) return -std::numeric_limits<double>::infinity();
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && y == 0) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

double Max(double x, double y) {
  if ((std::isinf(x) && x > 0) || (std::isinf(y) && y > 0)) return std::numeric_limits<double>::infinity();
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0 && y == 0) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

}  // namespace

double clamp(double x, double lo, double hi) { return Max(lo, Min(hi, x)); }

double Assumption::Low() const { return clamp(Value - Half, Min, Max); }
double Assumption::High() const { return clamp(Value + Half, Min, Max); }

std::string Title(const Kind& k) {
  if (k == "baas") return "Baasstsenaarium";
  if (k == "sekkumine") return "Sekkumisstsenaarium";
  if (k == "alternatiiv") return "Alternatiivstsenaarium";
  return k.value;
}

}  // namespace core::scenario
