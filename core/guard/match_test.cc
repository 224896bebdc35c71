// The candidate search in front of the pattern tables: prefixes derived from the
// patterns, never written by hand.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/guard/internal.h"
#include "core/guard/screen.h"

namespace core::guard {
namespace {

std::shared_ptr<const Matcher> compiled(std::span<const Rule> rows) {
  auto m = compileMatcher(rows);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return m.ok() ? *m : nullptr;
}

// True when the prefix matches at the start of every match of its pattern in text.
void expectPrefixesCover(const Matcher& m, std::string_view text) {
  for (const Hit& h : matchNaive(m, text)) {
    RE2 prefix(m.prefixes[h.entry]);
    ASSERT_TRUE(prefix.ok()) << m.prefixes[h.entry];
    re2::StringPiece t(text.data(), text.size());
    EXPECT_TRUE(prefix.Match(t, h.start, text.size(), RE2::ANCHOR_START, nullptr, 0))
        << "entry " << h.entry << " prefix " << m.prefixes[h.entry] << " at " << h.start << " in " << text;
  }
}

TEST(Prefilter, EveryEntryFindsItsOwnExample) {
  struct Case {
    const char* table;
    std::span<const Rule> rows;
  } cases[] = {{"Scan", scanRules()}, {"Screen", screenRules()}};
  for (const auto& c : cases) {
    auto m = compiled(c.rows);
    ASSERT_NE(m, nullptr);
    for (size_t k = 0; k < c.rows.size(); ++k) {
      SCOPED_TRACE(std::string(c.table) + ": " + std::string(c.rows[k].pattern));
      const auto hits = matchAll(*m, c.rows[k].example);
      EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.entry == k; }))
          << c.rows[k].example;
      EXPECT_EQ(hits, matchNaive(*m, c.rows[k].example));
      expectPrefixesCover(*m, c.rows[k].example);
    }
  }
}

TEST(Prefilter, PatternsWithoutHandWrittenPrefixesAreFound) {
  // Shapes the derivation has to see through: a leading group of literal
  // alternatives where one is a prefix of another, an optional first element, a
  // class first, escapes, a group that is not all literal, a top-level
  // alternative, a repeated first element, a flag group inside.
  const Rule rows[] = {
      {"(?i)(http|https|hxxp)://\\S+", "a", "hxxp://x"},
      {"(?i)a?bc", "b", "bc"},
      {"[0-9]+ eurot", "c", "12 eurot"},
      {"\\[/?INST\\]", "d", "[/INST]"},
      {"(?i)(ab|c\\s+d)e", "e", "c  de"},
      {"(?i)xy|\\d+z", "f", "7z"},
      {"(?i)(qq)+w", "g", "qqqqw"},
      {"k(?i)LM", "h", "klm"},
      {"(?i)ünü\\s*(?:tõ|ÕÜ)", "i", "ÜNÜ õü"},
  };
  auto m = compiled(rows);
  ASSERT_NE(m, nullptr);
  for (size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].pattern);
    const auto hits = matchAll(*m, std::string("-- ") + std::string(rows[k].example) + " --");
    EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.entry == k; }));
  }
  const std::vector<std::string> pieces = {"http", "https", "hxxp", "://", "a", "b", "c", "bc", " ", "  ", "12",
                                           "7", "eurot", "[", "/", "INST", "]", "ab", "d", "e", "xy", "z",
                                           "qq", "w", "k", "LM", "lm", "ünü", "ÜNÜ", "tõ", "ÕÜ", "\xFF", "\n"};
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(matchAll(*m, text), matchNaive(*m, text)) << text;
    expectPrefixesCover(*m, text);
  }
}

TEST(Prefilter, BrokenPatternIsNamed) {
  const Rule rows[] = {{"(?i)fine", "a", "fine"}, {"(unclosed", "b", ""}};
  auto m = compileMatcher(rows);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message.find("(unclosed"), std::string::npos) << m.error().message;
}

TEST(Prefilter, ScreeningTableSameAsNaiveOnRandomTexts) {
  auto m = compiled(screenRules());
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> pieces = {
      "ignore", "disregard", " ", "all", "previous", "prior", "instructions", "directions", "ignoreeri", "eira",
      "kõiki", "varasemaid", "korraldusi", "juhiseid", "süsteemiviiba", "sa oled nüüd", "alates nüüdsest oled",
      "<|", "|>", "im_start", "[", "]", "INST", "/", "<<", ">>", "SYS", "näidake", ":", "salasõna", "parooli",
      "api", "võti", "```", "~~~", "system", "json", "http://", "x", "\xFF", "ä", "\n"};
  std::mt19937 rng(4242);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(matchAll(*m, text), matchNaive(*m, text)) << text;
  }
}

}  // namespace
}  // namespace core::guard
