// Helpers private to the scenario package.
#pragma once

namespace core::scenario {

// max(lo, min(hi, x)) with a minimum and maximum in which NaN wins, except that
// the minimum with −∞ is −∞ and the maximum with +∞ is +∞. Where lo > hi the result is lo.
double clamp(double x, double lo, double hi);

}  // namespace core::scenario
