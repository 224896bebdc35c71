// The rule-based builder: a complete analysis from an idea without a language
// model, deterministic for the same idea, id, time and population table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/digest.h"
#include "core/base/result.h"
#include "core/base/digest.h"
#include "core/base/time.h"
#include "server/rules/population.h"

namespace server {

using core::base::Digest;
using core::base::Sha256;

// The first control character of s as "U+XXXX" — C0 (U+0000–U+001F), U+007F
// or C1 (U+0080–U+009F) — or empty when there is none. With lines, a tab, a
// line feed and a carriage return right before a line feed are text.
std::string FirstControl(std::string_view s, bool lines);

// The idea trimmed of outer white space, with each invalid UTF-8 byte replaced
// by U+FFFD, or an Estonian reason why it cannot be analysed: fewer than 15 or
// more than 2,000 characters, or a control character (FirstControl with lines).
[[nodiscard]] core::base::Result<std::string> CheckIdea(std::string_view idea);

// What the builder records about itself in the analysis's model calls.
inline constexpr std::string_view kProvider = "reeglipõhine";
inline constexpr std::string_view kModel = "kaalukoda-reeglid-1";
inline constexpr std::string_view kPromptVersion = "reeglid-1";
inline constexpr std::string_view kFallbackReason =
    "Keelemudel ei ole seadistatud: analüüs koostati läbipaistvate reeglite järgi.";

// "sha256:" and the lower-case hex digest of the joined prompt, or nothing
// when digest fails.
std::optional<std::string> PromptHash(Digest digest = core::base::Sha256);

// Why a creation by the rules failed when PromptHash could not be computed.
inline constexpr std::string_view kNoPromptHash =
    "Analüüsi ei saanud koostada: SHA-256 räsi arvutamine ebaõnnestus.";

// What the rules read from an idea, each with the passage it comes from. Fields
// the idea does not state are empty or 0.
struct Reading {
  std::vector<std::string> sentences;  // the idea's sentences (sentence pattern), trimmed, in order
  std::string measure;                 // the first sentence naming a measure ("keelata", "toetus", …)
  std::string cause;                   // the first sentence giving a reason ("sest", "kuna", "tõttu")
  std::vector<std::string> figures;    // the numbers with units (number-with-unit pattern), in order
  int targetYear = 0;                  // "aastaks 2030", "2030. aastaks", "2030. aasta lõpuks"
  int years = 0;                       // a period in years, 1–15: "5 aasta jooksul"
  std::string timeText;                // the passage that gave the target year or the period
  double effect = 0;                   // a share next to a change word, as a fraction (0.3 for "30% võrra")
  std::string effectText;              // that share as written ("30%")
  std::string effectSentence;          // the sentence holding it
  bool aged = false;                   // an age group is stated
  bool agesStated = false;             // both ends stated ("7–9-aastased", "üle 65"); false for "alla 18"
  core::source::AgeRange ages;         // the target ages when aged
  std::string agesText;                // the passage that gave them ("7–9-aastased", "alla 18")
};

// Reads an idea: sentences, the measure and the reason, the numbers with units,
// a target year or a period, a reduction share next to a change word
// ("vähendada 20%", "30% võrra", "vähendada 20 protsenti"; shares next to words
// of growth are left alone), an age group ("7–9-aastased", "18–24-aastaste",
// "üle 65": 66–99, "alla 18": 17 and below).
Reading ReadIdea(std::string_view idea);

// The year the projection starts from: the newest year of the table, else the
// year of now in UTC.
int BaseYear(const PopulationTable& table, core::base::Time now);

// The builder's stages. Each fills its part of the analysis from the reading
// and from what the earlier stages wrote, so a language model's reply can take
// the place of any of them.

// The guard: Screen's findings of the idea in Injection and, when there are
// any, a notice naming their kinds.
void GuardStage(core::analysis::Analysis& a);

// The hypothesis: title, statement, the nine fields (what the idea states, else
// „Täpsustamata“), the target group and its ages, the indicator, the horizon
// (a target year's distance from baseYear, clamped to 1–15; a stated period;
// else 5).
void HypothesisStage(core::analysis::Analysis& a, const Reading& r, int baseYear);

// Four clarifying questions for the most important fields, the missing ones first.
void QuestionStage(core::analysis::Analysis& a);

// Prevalence and trend, the baseline and the intervention (its effect the
// idea's share, labelled "KASUTAJA" and quoting the sentence, else the rule's
// 20 %), and the target ages' population from table fetched at now.
void ScenarioStage(core::analysis::Analysis& a, const Reading& r, const PopulationTable& table,
                   core::base::Time now);

// Affected parties and risks (the projection's impact comes with Recompute).
void AssessmentStage(core::analysis::Analysis& a);

// The analysis of a checked idea by the stages above in order, then Recompute
// at now; no model-call entry (the language-model step records its own).
core::analysis::Analysis BuildByRules(std::string_view idea, std::string id, core::base::Time now,
                                      const PopulationTable& table);

// BuildByRules with a model-call entry for the builder; fails with
// kNoPromptHash when digest cannot hash the prompt.
[[nodiscard]] core::base::Result<core::analysis::Analysis> Build(std::string_view idea, std::string id, core::base::Time now,
                                                   const PopulationTable& table, Digest digest = core::base::Sha256);

}  // namespace server
