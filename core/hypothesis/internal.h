// Helpers private to the hypothesis package: the word lists and the text tests
// of flaw detection. Declared here so that tests can reach them.
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::hypothesis {

// Solution words: a problem whose first four words hold one of these starts with a solution.
// The last entry is "loo" with one trailing space.
inline constexpr std::array<std::string_view, 15> kSolutionWords = {
    "keela", "keeld", "kehtesta", "kohusta", "maks",  "toetus", "seadus", "muuda",
    "lisa",  "kaota", "nõu",      "piira",   "tõsta", "langeta", "loo ",
};

// Causal words: a cause that names none of these and is short leaves its mechanism unexplained.
inline constexpr std::array<std::string_view, 8> kCausalWords = {
    "sest", "kuna", "tõttu", "põhjus", "seetõttu", "mõjul", "kaudu", "mehhanism",
};

// Measure words: a result without a digit and without one of these has no measure.
inline constexpr std::array<std::string_view, 13> kMeasureWords = {
    "%",       "protsent", "mõõdik", "näitaja", "arv",    "osakaal", "määr",
    "väheneb", "suureneb", "kasvab", "langeb",  "inimes", "juhtu",
};

// True when the lower-cased text holds one of the entries as a substring (entries tried in order).
bool containsAny(std::string_view text, std::span<const std::string_view> list);

// The first n pieces of the text cut at runs of Unicode white space, joined by single spaces.
std::string firstWords(std::string_view text, size_t n);

// The set of words of the lower-cased text: maximal runs of a–z, 0–9, õ, ä, ö, ü, š, ž
// of at least four code points. Any other character, an invalid byte included, separates words.
std::set<std::string> words(std::string_view text);

// Jaccard index of words(a) and words(b); 0 when either is empty.
double similarity(std::string_view a, std::string_view b);

// base::text::TrimSpace, reading trailing white space backward instead of decoding the whole text.
std::string_view trimSpace(std::string_view s);

// --- The same tests on text that is already lower-cased, without allocating per call.

// Appends the text lower-cased per code point (Unicode simple mapping), each invalid
// byte as U+FFFD: the same bytes as base::text::ToLower.
void appendLower(std::string& out, std::string_view s);

// containsAny on text that is already lower-cased.
bool containsAnyLower(std::string_view lowered, std::span<const std::string_view> list);

// The word views of a lower-cased text (see words), sorted and without repeats, into out.
void wordsLower(std::string_view lowered, std::vector<std::string_view>& out);

// Jaccard index of two sorted word sets without repeats; 0 when either is empty.
double jaccard(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// Missing's test on a trimmed field text: empty, "-", or lower-cased beginning with
// "täpsustamata" or "pole teada". Lower-cases only as far as the prefixes reach.
bool missingText(std::string_view trimmed);

}  // namespace core::hypothesis
