// The analysis record, the document the whole system is about.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "core/guard/guard.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/risk/risk.h"
#include "core/scenario/scenario.h"
#include "core/source/source.h"
#include "core/stakeholder/stakeholder.h"

namespace core::analysis {

// One language-model call made for the analysis.
struct ModelCall {
  std::string Purpose, Provider, Model;
  std::string Fingerprint;  // omitted when empty
  std::string PromptHash, PromptVersion;
  bool Cached = false;
  std::string FallbackReason;  // omitted when empty
  std::int64_t InTokens = 0, OutTokens = 0;
  double CostUSD = 0;
  std::int64_t LatencyMS = 0;
  base::Time At;
  bool Repaired = false;              // omitted when false
  std::vector<std::string> Dropped;  // omitted when empty
  friend bool operator==(const ModelCall&, const ModelCall&) = default;
};

// One analysis. The zero value has empty texts, zero numbers, the zero time,
// no entries and no Result.
struct Analysis {
  std::string ID, Title, Idea;
  bool Seeded = false;
  base::Time CreatedAt, UpdatedAt;
  hypothesis::Hypothesis Hypothesis;
  std::vector<hypothesis::Flaw> Flaws;
  std::vector<hypothesis::Question> Questions;
  std::vector<impact::Impact> Impacts;
  std::vector<stakeholder::Party> Parties;
  std::vector<risk::Item> Risks;
  source::AgeRange Target;
  std::string TargetText;
  bool AgeBased = false;
  std::string Indicator;
  scenario::Assumption Prevalence, Trend;
  std::int64_t Horizon = 0;
  std::vector<scenario::Scenario> Scenarios;
  source::Series Population;
  std::map<std::string, source::Series> Coverage;  // by scenario ID
  std::optional<scenario::Result> Result;          // omitted when absent
  std::string ResultErr;                           // omitted when empty
  std::vector<source::Meta> Sources;
  std::vector<analysis::ModelCall> ModelCalls;
  std::vector<guard::Finding> Injection;  // omitted when empty
  std::string Notice;                     // omitted when empty
  std::int64_t Restored = 0;              // omitted when 0
  friend bool operator==(const Analysis&, const Analysis&) = default;
};

namespace json = base::json;

constexpr auto JsonFields(const ModelCall*) {
  using M = ModelCall;
  return std::tuple{json::F("purpose", &M::Purpose),
                    json::F("provider", &M::Provider),
                    json::F("model", &M::Model),
                    json::OmitEmpty("fingerprint", &M::Fingerprint),
                    json::F("prompt_hash", &M::PromptHash),
                    json::F("prompt_version", &M::PromptVersion),
                    json::F("cached", &M::Cached),
                    json::OmitEmpty("fallback_reason", &M::FallbackReason),
                    json::F("in_tokens", &M::InTokens),
                    json::F("out_tokens", &M::OutTokens),
                    json::F("cost_usd", &M::CostUSD),
                    json::F("latency_ms", &M::LatencyMS),
                    json::F("at", &M::At),
                    json::OmitEmpty("repaired", &M::Repaired),
                    json::OmitEmpty("dropped", &M::Dropped)};
}

constexpr auto JsonFields(const Analysis*) {
  using A = Analysis;
  return std::tuple{json::F("id", &A::ID),
                    json::F("title", &A::Title),
                    json::F("idea", &A::Idea),
                    json::F("seeded", &A::Seeded),
                    json::F("created_at", &A::CreatedAt),
                    json::F("updated_at", &A::UpdatedAt),
                    json::F("hypothesis", &A::Hypothesis),
                    json::F("flaws", &A::Flaws),
                    json::F("questions", &A::Questions),
                    json::F("impacts", &A::Impacts),
                    json::F("parties", &A::Parties),
                    json::F("risks", &A::Risks),
                    json::F("target", &A::Target),
                    json::F("target_text", &A::TargetText),
                    json::F("age_based", &A::AgeBased),
                    json::F("indicator", &A::Indicator),
                    json::F("prevalence", &A::Prevalence),
                    json::F("trend", &A::Trend),
                    json::F("horizon", &A::Horizon),
                    json::F("scenarios", &A::Scenarios),
                    json::F("population", &A::Population),
                    json::F("coverage", &A::Coverage),
                    json::OmitEmpty("result", &A::Result),
                    json::OmitEmpty("result_error", &A::ResultErr),
                    json::F("sources", &A::Sources),
                    json::F("model_calls", &A::ModelCalls),
                    json::OmitEmpty("injection", &A::Injection),
                    json::OmitEmpty("notice", &A::Notice),
                    json::OmitEmpty("restored_from", &A::Restored)};
}

// ---------------------------------------------------------------------------
// Recomputation and answers. Free functions on the record; none fails.

// The projection input: Target, Population, Coverage, Prevalence, Trend,
// Horizon, Scenarios and Indicator copied one to one.
scenario::Inputs Inputs(const Analysis& a);

// Re-derives everything that follows from the analysis, in place: Flaws ←
// DetectFlaws(Hypothesis); UpdatedAt ← now in UTC; then, with no population
// points, Result absent and ResultErr "Sihtrühma andmed puuduvad: kvantitatiivset
// hinnangut ei saa koostada."; otherwise Run(Inputs(a), now): on error Result
// absent and ResultErr its message; on success Result set, ResultErr empty and
// the "q-indikaator" impact brought in step. Impacts change only on success.
void Recompute(Analysis& a, base::Time now);

// Records answer (untrimmed) on the first question whose ID equals id exactly,
// appends it to the hypothesis field the question names (a missing field's
// placeholder is dropped; joined with one space), labels that field "KASUTAJA"
// and recomputes. False, with nothing changed, when no question has the id.
bool AnswerQuestion(Analysis& a, std::string_view id, std::string_view answer, base::Time now);

// The number of questions whose Answer is not empty (white space counts).
std::int64_t Answered(const Analysis& a);

// The first scenario whose ID equals id exactly, or nullptr. The pointer is into
// a.Scenarios and stays valid while that list is not replaced or resized.
scenario::Scenario* Scenario(Analysis& a, std::string_view id);
const scenario::Scenario* Scenario(const Analysis& a, std::string_view id);

// ---------------------------------------------------------------------------
// Sample data. Whether an analysis rests on sample figures is decided here
// only; every view, document, page and command shows Notice at the top.

// What an analysis on sample figures says about them.
inline constexpr std::string_view kSampleDataNotice =
    "Näidisandmed: rahvastikuarvud on sisseehitatud näidisandmed, mitte ametlik statistika; "
    "arvutatud mõju ei kirjelda tegelikku olukorda.";

// True when the population series or a coverage series is sample data
// (source::IsSample of its Meta).
bool OnSampleData(const Analysis& a);

// The notice to show at the top: a.Notice, led by kSampleDataNotice when the
// analysis is on sample data and its notice does not yet speak of sample data
// ("näidisandmed" in any case of its first letter).
std::string Notice(const Analysis& a);

// ---------------------------------------------------------------------------
// The idea an analysis starts from.

// Fewest characters (code points, after trimming Unicode white space) that an
// idea may have, and what the user is told when it has fewer.
inline constexpr size_t kMinIdeaChars = 15;
inline constexpr std::string_view kIdeaTooShort = "Kirjelda ideed vähemalt 15 tähemärgiga.";

// Most characters (code points, after trimming Unicode white space) that an
// idea may have, and how what the user is told when it has more begins; the
// count follows (", praegu 2 001." on the desktop, ", saadeti 2001." from the service).
inline constexpr size_t kMaxIdeaChars = 2000;
inline constexpr std::string_view kIdeaTooLong = "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki";

// The idea without outer Unicode white space, or the error kIdeaTooShort when
// it then has fewer than kMinIdeaChars characters.
[[nodiscard]] base::Result<std::string> TrimIdea(std::string_view idea);

// The body of a request that creates an analysis: {"idea": text}.
struct NewAnalysis {
  std::string Idea;
};

constexpr auto JsonFields(const NewAnalysis*) { return std::tuple{base::json::F("idea", &NewAnalysis::Idea)}; }

}  // namespace core::analysis
