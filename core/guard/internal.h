// Helpers private to the guard package, declared here for tests, fuzzers and benchmarks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/guard/guard.h"

namespace core::guard {

// The plain definition of Scan: each entry's pattern searched over the whole text,
// match after match. Scan must give exactly the same findings, faster.
std::vector<Finding> scanNaive(std::string_view text);

// The excerpt of a matched passage: invalid bytes as U+FFFD, cut at a character
// boundary to at most kMaxExcerptBytes bytes, "…" appended when cut.
std::string excerpt(std::string_view passage);

}  // namespace core::guard
