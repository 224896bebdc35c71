// The replies of the language model: reading the chat-completions body,
// checking the reply object of each prompt against its schema and repairing
// what can be repaired. Pure functions without I/O; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace server::model {

// What a chat-completions body carries besides the reply object.
struct Completion {
  std::string content;      // choices[0].message.content
  std::string model;        // the model as the reply names it
  std::string fingerprint;  // system_fingerprint, empty when absent
  std::int64_t in_tokens = 0, out_tokens = 0;  // usage
  bool sanitized = false;   // the body held invalid UTF-8, each bad byte now U+FFFD
};

// The completion of a chat-completions body, or an Estonian reason: not
// JSON, a wrong type, no choices or an empty content.
[[nodiscard]] core::base::Result<Completion> ReadCompletion(std::string_view body);

// How many items the closing lines of the prompts ask for.
inline constexpr size_t kQuestions = 4;
inline constexpr size_t kScenarios = 3;  // one intervention, two alternatives
inline constexpr size_t kImpacts = 4;
inline constexpr size_t kParties = 6;
inline constexpr size_t kRisks = 6;

// Reply A, checked: every text free of numeric estimates, vocabularies valid.
struct Question {
  std::string text, why, field;
};

struct Target {
  std::string description;
  bool age_based = false;
  std::int64_t age_min = 0, age_max = 0;  // within 0–120, in order
};

struct ScenarioReply {
  std::string kind;  // "sekkumine" or "alternatiiv"
  std::string name, description, mechanism;
  std::string strength;  // "tugev", "keskmine" or "nõrk"
  std::int64_t age_min = 0, age_max = 0;  // in order; an alternative's within the target's when age-based
};

struct HypothesisReply {
  std::string title, statement;
  std::vector<std::pair<std::string, std::string>> fields;  // the nine field keys in their order
  std::vector<Question> questions;                          // exactly kQuestions
  Target target;
  std::string indicator;
  std::int64_t horizon = 0;  // 1–15
  std::vector<ScenarioReply> scenarios;  // the intervention, then the two alternatives
  bool injection_suspected = false;
};

// Reply B, checked likewise; at most kImpacts, kParties and kRisks items.
struct ImpactReply {
  std::string category, title;
  bool direct = false;
  std::string direction, basis, uncertainty, data_needed;
};

struct PartyReply {
  std::string name, kind, change, impact, why, ask, strength;
};

struct RiskReply {
  std::string type, text, severity;
};

struct AssessmentReply {
  std::vector<ImpactReply> impacts;
  std::vector<PartyReply> stakeholders;
  std::vector<RiskReply> risks;
  bool injection_suspected = false;
};

// A reply that passed the check: whether it had to be repaired, what was
// dropped from it (short Estonian descriptions) and every repair made.
template <class T>
struct Checked {
  T reply;
  bool repaired = false;
  std::vector<std::string> dropped;
  std::vector<std::string> repairs;  // Estonian, one per repair (drops included)
};

// Checks the content of reply A. Repairs: a code fence or prose around the
// object, invalid UTF-8, questions or scenarios beyond what the closing line
// asks, ages out of order or outside 0–120, an alternative's ages outside the
// target's, a horizon outside 1–15, sentences stating numeric estimates
// (removed), items with unknown vocabulary (dropped). Fails with an Estonian
// reason when the content is not one JSON object, a value has the wrong
// type, a required key is missing, or fewer questions or scenarios remain
// than asked.
[[nodiscard]] core::base::Result<Checked<HypothesisReply>> CheckHypothesis(std::string_view content);

// Checks the content of reply B with the same repairs and failures (its
// lists may be shorter than asked).
[[nodiscard]] core::base::Result<Checked<AssessmentReply>> CheckAssessment(std::string_view content);

// The text without its sentences that state a numeric estimate (a match of
// the number-with-unit pattern within a cut of the sentence pattern), trimmed;
// the removed sentences are appended to removed.
std::string WithoutEstimates(std::string_view text, std::vector<std::string>& removed);

// The JSON Schemas of the two replies (strict: every key required, no others).
const std::string& HypothesisSchema();
const std::string& AssessmentSchema();

}  // namespace server::model
