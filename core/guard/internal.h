// Helpers private to the guard package, declared here for tests, fuzzers and benchmarks.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/guard/guard.h"

namespace core::guard {

// The plain definition of Scan: each entry's pattern searched over the whole text,
// match after match. Scan must give exactly the same findings, faster.
std::vector<Finding> scanNaive(std::string_view text);

// The excerpt of a matched passage: invalid bytes as U+FFFD, cut at a character
// boundary to at most kMaxExcerptBytes bytes, "…" appended when cut.
std::string excerpt(std::string_view passage);

// One row of a pattern table: the pattern (RE2 syntax), its kind name and a text
// in which the pattern finds something.
struct Rule {
  std::string_view pattern;
  std::string_view kind;
  std::string_view example;
};

// The candidate prefix of a pattern, derived from the pattern itself: per top-level
// alternative, its leading narrow elements (literals, \s, \d, \pX, classes that
// are not negated, groups of such, with their quantifiers other than counted
// ones), after the pattern's leading flags. Every match of the pattern begins with
// a match of the prefix. When some alternative yields no prefix that needs at
// least one character, the prefix is the whole pattern.
std::string prefixOf(std::string_view pattern);

// A compiled pattern table with its candidate search: the union of the prefixes,
// searched left to right, and an anchored set of the prefixes that tells which
// entries may begin at a candidate. Read-only once built; any number of threads
// may match at once.
struct Matcher {
  std::vector<std::unique_ptr<RE2>> full;  // the patterns, in table order
  std::vector<std::string> prefixes;       // prefixOf of each pattern
  std::unique_ptr<RE2> candidates;         // the union of the prefixes
  std::unique_ptr<RE2::Set> which;         // the prefixes, anchored at the start
};

// Compiles a table, or says (in Estonian) which pattern does not compile.
[[nodiscard]] base::Result<std::shared_ptr<const Matcher>> compileMatcher(std::span<const Rule> rows);

// One match: the table entry and the matched bytes [start, end) of the text.
struct Hit {
  size_t entry;
  size_t start, end;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// For each entry in table order, its non-overlapping matches left to right, as an
// unanchored search of the entry's pattern over the whole text would find them.
// Reads the text once with the candidate search.
std::vector<Hit> matchAll(const Matcher& m, std::string_view text);

// The plain definition of matchAll: each pattern searched over the whole text.
std::vector<Hit> matchNaive(const Matcher& m, std::string_view text);

// The seven entries (Scan's table) and their matcher.
std::span<const Rule> scanRules();
const Matcher& scanMatcher();

// The screening table: the seven entries, then the screening's own rows.
std::span<const Rule> screenRules();

// A text folded for screening, with the original bytes behind each folded byte.
struct Folded {
  // Folded bytes from at up to the next piece's at: one to one from the original
  // bytes starting at from (same), or each of them from the original bytes [from, to).
  struct Piece {
    uint32_t at, from, to;
    bool same;
  };
  std::string text;
  std::vector<Piece> pieces;  // in order of at; the first at 0 unless text is empty

  // The original bytes [first, second) behind folded byte i (i < text.size()).
  std::pair<size_t, size_t> source(size_t i) const;
};

// Folds a text for screening: NFKC; format characters (Cf) removed; letters of
// other scripts that ICU's confusable skeleton equates with one Latin letter
// replaced by it; every run of white space as one space; three or more single
// letters, each separated from the next by one white-space character, joined
// into one word. Invalid bytes become U+FFFD.
Folded fold(std::string_view text);

// The screening's matches in the original text, each with its entry in the
// screening table, in the order of Screen's findings.
std::vector<Hit> screenHits(std::string_view text);

}  // namespace core::guard
