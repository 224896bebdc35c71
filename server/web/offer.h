// The offer beside an answered question: when the answer holds a share and
// the question concerns a quantity that an assumption carries, the page
// proposes to set that assumption from the answer.
#pragma once

#include <optional>
#include <string>

#include "core/analysis/analysis.h"
#include "core/hypothesis/hypothesis.h"

namespace server::web {

// One proposed assumption value.
struct Offer {
  std::string Key;       // "prevalence", "trend", "effect" or "compliance"
  std::string Scenario;  // the scenario's ID for "effect" and "compliance", empty otherwise
  double Value = 0;      // as stored: a fraction for a share (0.3 for 30 %)
  std::string Basis;     // "Vastus küsimusele k2: „Umbes 30% noortest“"
  std::string Sentence;  // "Sea eeldus „Probleemi levimus sihtrühmas“ väärtusele 30 %?"
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The offer for question q of analysis a, from q's answer. The first share
// in the answer (a number with "%" or "protsenti" as NumberWithUnitPattern
// finds it; other units carry no assumption) goes to:
//   a share per year ("… aastas") on "probleem", "sihtruhm", "ajaperiood" → trend,
//     negative when the answer speaks of a fall ("lang…", "vähene…", "kahane…");
//   otherwise on "probleem" or "sihtruhm" (the problem's extent, the target group) → prevalence;
//   "tulemus" (the expected result) → effect of the first "sekkumine" scenario;
//   "sekkumine" or "eeldused" (how it is enforced, what must hold) → compliance of that scenario.
// Nothing for an unanswered question, an answer without a share, another
// field, a value outside the assumption's Min…Max, or when the assumption
// already holds this value with this basis.
std::optional<Offer> OfferFor(const core::analysis::Analysis& a, const core::hypothesis::Question& q);

}  // namespace server::web
