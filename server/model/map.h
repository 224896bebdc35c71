// Carrying checked model replies into an analysis. Pure functions without
// I/O: the analysis comes from the rule-based builder, and what the model
// did not supply (the baseline, prevalence, trend, every number of the
// projection) stays as the rules made it.
#pragma once

#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/time.h"
#include "core/scenario/scenario.h"
#include "server/model/reply.h"
#include "server/rules/population.h"

namespace server::model {

// The label of everything the model wrote.
inline constexpr std::string_view kModelLabel = "AI-SÜNTEES";

// The stated effect and compliance assumptions of a scenario of this strength
// ("tugev", "keskmine", "nõrk"; anything else as "keskmine"), labelled
// "EELDUS", with their ranges and a basis that says where they come from.
core::scenario::Assumption EffectFor(std::string_view strength);
core::scenario::Assumption ComplianceFor(std::string_view strength);

// Replaces the title, statement, the nine fields, the questions ("q1"…),
// target ages and text, age-based flag, indicator, horizon and the
// intervention and alternatives ("sekkumine", "alternatiiv-1",
// "alternatiiv-2") of a with reply A; the baseline ("baas") is kept with the
// target's ages. Model texts are labelled kModelLabel.
void MapHypothesis(core::analysis::Analysis& a, const HypothesisReply& r);

// Replaces the impacts ("m1"…), parties ("o1"…) and risks of a with reply B.
void MapAssessment(core::analysis::Analysis& a, const AssessmentReply& r);

// The target group's population and, for each scenario whose ages differ
// from the target's, its coverage series, from table at now; nothing when
// the target group is not age-based. Sources name the table once.
void Populate(core::analysis::Analysis& a, const PopulationTable& table, core::base::Time now);

}  // namespace server::model
