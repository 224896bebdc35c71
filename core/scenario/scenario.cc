/*
 * Holds the small scenario helpers: a clamp that propagates NaN, an assumption's range ends, and
 * kind titles.
 */
#include "core/scenario/scenario.h"

#include "core/scenario/internal.h"

namespace core::scenario {

double clamp(double x, double lo, double hi) { return nanMax(lo, nanMin(hi, x)); }

// Example: Value 0.1, Half 0.05, Min 0, Max 0.12 gives Low 0.05 and High 0.12.
double Assumption::Low() const { return clamp(Value - Half, Min, Max); }
double Assumption::High() const { return clamp(Value + Half, Min, Max); }

std::string Title(const Kind& k) {
  if (k == "baas") return "Baasstsenaarium";
  if (k == "sekkumine") return "Sekkumisstsenaarium";
  if (k == "alternatiiv") return "Alternatiivstsenaarium";
  return k.value;
}

}  // namespace core::scenario
