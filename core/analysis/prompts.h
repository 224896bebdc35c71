// The fixed resources of the language-model step: the two system
// prompts with their reply schemas, the joined prompt and the three text
// patterns of the analysis part. Built once at start-up, read-only afterwards
// and shared by all threads.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace core::analysis {

// Prompt A: the hypothesis prompt (title, statement, fields, questions, target,
// indicator, horizon, scenarios).
const std::string& HypothesisPrompt();

// Prompt B: the assessment prompt (impacts, parties, risks).
const std::string& AssessmentPrompt();

// Prompt A, one blank line ("\n\n"), prompt B.
const std::string& JoinedPrompt();

// The three analysis patterns exactly as stored (RE2 syntax, case-sensitive).
inline constexpr std::string_view kNumberWithUnit = R"(\d+([.,]\d+)?\s*(%|protsenti|eurot|€|miljonit|tuhat))";
inline constexpr std::string_view kSentence = R"([^.!?]+[.!?]?)";
inline constexpr std::string_view kUnderAge = R"(alla\s+(\d{1,2}))";

// The compiled patterns. A pattern that does not compile aborts the process at start-up.
// Matching does not change them, so any number of threads may match at once.
const re2::RE2& NumberWithUnitPattern();
const re2::RE2& SentencePattern();
const re2::RE2& UnderAgePattern();  // group 1: the age

}  // namespace core::analysis
