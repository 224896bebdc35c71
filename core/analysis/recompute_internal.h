// Helpers private to the analysis package's recomputation; the tests use them.
#pragma once

#include "core/analysis/analysis.h"

namespace core::analysis {

// Brings the quantified impact ("q-indikaator") in step with Result: with a
// Result that has a "sekkumine" scenario, builds the impact from its End year
// and Diff and replaces the first "q-indikaator" impact in its place, or puts
// it at the front of Impacts. Otherwise does nothing. Called only by Recompute.
void syncQuantImpact(Analysis& a);

}  // namespace core::analysis
