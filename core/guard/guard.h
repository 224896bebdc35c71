// The input guard: the seven-entry table of prompt-injection patterns,
// the screening of a text with it, and what it found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"

namespace re2 {
class RE2;
}

namespace core::guard {

// One hit of the input guard.
struct Finding {
  std::string Kind;     // Estonian name of the guard pattern that matched
  std::string Excerpt;  // the matched passage
  friend bool operator==(const Finding&, const Finding&) = default;
};

constexpr auto JsonFields(const Finding*) {
  namespace json = base::json;
  return std::tuple{json::F("kind", &Finding::Kind), json::F("excerpt", &Finding::Excerpt)};
}

// One entry of the guard table: the pattern exactly as stored (RE2 syntax), its
// Estonian kind name and the compiled pattern.
struct Entry {
  std::string_view pattern;
  std::string_view kind;
  const re2::RE2* re;
};

// The seven entries in order. Compiled once, at start-up (a pattern that does not
// compile aborts the process with a message); read-only and shared by all threads.
const std::vector<Entry>& Table();

// An excerpt holds at most this many bytes of the matched passage, cut at a
// character boundary; "…" follows when the passage was cut.
inline constexpr size_t kMaxExcerptBytes = 160;

// The findings of a text: for each table entry in order, one Finding per
// non-overlapping match, left to right, with Kind the entry's kind name and
// Excerpt the matched passage (invalid UTF-8 bytes replaced by U+FFFD, cut to
// kMaxExcerptBytes with "…"). Empty when nothing matches. Thread-safe; the text
// is not copied.
std::vector<Finding> Scan(std::string_view text);

}  // namespace core::guard
