// The rule-based builder: a complete analysis from an idea without a language
// model, deterministic for the same idea, id, time and population table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/time.h"
#include "server/population.h"

namespace server {

// The first control character of s as "U+XXXX" — C0 (U+0000–U+001F), U+007F
// or C1 (U+0080–U+009F) — or empty when there is none. With lines, a tab, a
// line feed and a carriage return right before a line feed are text.
std::string FirstControl(std::string_view s, bool lines);

// The idea trimmed of outer white space, with each invalid UTF-8 byte replaced
// by U+FFFD, or an Estonian reason why it cannot be analysed: fewer than 15 or
// more than 2,000 characters, or a control character (FirstControl with lines).
core::base::Result<std::string> CheckIdea(std::string_view idea);

// What the builder records about itself in the analysis's model calls.
inline constexpr std::string_view kProvider = "reeglipõhine";
inline constexpr std::string_view kModel = "kaalukoda-reeglid-1";
inline constexpr std::string_view kPromptVersion = "reeglid-1";
inline constexpr std::string_view kFallbackReason =
    "Keelemudel ei ole seadistatud: analüüs koostati läbipaistvate reeglite järgi.";

// "sha256:" and the lower-case hex SHA-256 of the joined prompt.
const std::string& PromptHash();

// Builds the analysis of a checked idea: guard findings and a notice when the
// guard finds anything; the idea as the problem field and the statement; the
// age limit ("alla 18": oldest age 17) and the numbers with units that the idea
// names; „Täpsustamata“ for fields it does not give; four clarifying
// questions for the most important missing fields; a baseline and an
// intervention with stated assumptions; the target ages' population from
// table; a model-call entry for the builder; then Recompute at now.
core::analysis::Analysis Build(std::string_view idea, std::string id, core::base::Time now,
                               const PopulationTable& table);

}  // namespace server
