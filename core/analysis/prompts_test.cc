// The prompts and analysis patterns of the language-model step.
#include "core/analysis/prompts.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/risk/risk.h"
#include "core/stakeholder/stakeholder.h"

namespace core::analysis {
namespace {

// The prompt cut at blank lines into its sections.
std::vector<std::string> sections(const std::string& p) {
  // Splits at each "\n\n": "a\n\nb" gives {"a","b"}, "a\n\n\nb" gives {"a","\nb"}, and text
  // without a blank line gives one section.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = p.find("\n\n", start);
    out.push_back(p.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return out;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Wrapping in quotes makes a key check match "title" but not a longer key that merely contains it.
std::string inQuotes(std::string_view v) { return "\"" + std::string(v) + "\""; }

TEST(Prompts, JoinedIsAThenBlankLineThenB) {
  EXPECT_EQ(JoinedPrompt(), HypothesisPrompt() + "\n\n" + AssessmentPrompt());
  // One address for both calls shows that the joined prompt is stored once, not rebuilt per call.
  EXPECT_EQ(&JoinedPrompt(), &JoinedPrompt());  // built once
}

TEST(Prompts, FiveSectionsInOrder) {
  // Both prompts share one layout: role paragraph, rules, data markers, schema, closing line.
  for (const std::string* p : {&HypothesisPrompt(), &AssessmentPrompt()}) {
    const auto s = sections(*p);
    ASSERT_EQ(s.size(), 5u) << *p;
    EXPECT_TRUE(s[0].starts_with("Sa oled „Kaalukoda“"));
    EXPECT_TRUE(s[1].starts_with("Reeglid:\n1. "));
    // Numbers 1 to 6 present and 7 absent pin the rule list to exactly six rules.
    for (const char* n : {"\n1. ", "\n2. ", "\n3. ", "\n4. ", "\n5. ", "\n6. "}) EXPECT_TRUE(contains(s[1], n)) << n;
    EXPECT_FALSE(contains(s[1], "\n7. "));
    EXPECT_TRUE(contains(s[2], "\"<<<\"") && contains(s[2], "\">>>\""));
    EXPECT_TRUE(contains(s[2], "\"injection_suspected\""));
    EXPECT_TRUE(s[3].starts_with("Skeem:\n{"));
    EXPECT_TRUE(s[3].ends_with("}"));
    EXPECT_FALSE(contains(s[4], "\n"));  // one closing line
    EXPECT_FALSE(p->ends_with("\n"));
  }
}

TEST(Prompts, SharedParts) {
  const auto a = sections(HypothesisPrompt()), b = sections(AssessmentPrompt());
  EXPECT_EQ(a[0], b[0]);  // role paragraph
  EXPECT_EQ(a[2], b[2]);  // data markers
  // Rules 1 to 3 are the same, rules 4 to 6 differ.
  const auto upto4 = [](const std::string& s) { return s.substr(0, s.find("\n4. ")); };
  EXPECT_EQ(upto4(a[1]), upto4(b[1]));
  EXPECT_NE(a[1], b[1]);
  EXPECT_TRUE(contains(a[1], "„Täpsustamata“"));
  EXPECT_TRUE(contains(a[1], "25 sõna"));
  EXPECT_TRUE(contains(a[0], "otsustab inimene"));
}

TEST(Prompts, ValidUtf8WithoutCarriageReturns) {
  for (const std::string* p : {&HypothesisPrompt(), &AssessmentPrompt(), &JoinedPrompt()}) {
    // A prompt that Sanitize leaves unchanged counts as valid UTF-8; the other two checks forbid
    // carriage returns and trailing spaces.
    EXPECT_EQ(base::text::Sanitize(*p), *p);
    EXPECT_FALSE(contains(*p, "\r"));
    EXPECT_FALSE(contains(*p, " \n"));
  }
}

// The schema section as JSON: "Skeem:\n" removed.
std::string schema(const std::string& prompt) { return sections(prompt)[3].substr(7); }

TEST(Prompts, SchemasAreJson) {
  EXPECT_TRUE(base::json::Validate(schema(HypothesisPrompt())).ok()) << schema(HypothesisPrompt());
  EXPECT_TRUE(base::json::Validate(schema(AssessmentPrompt())).ok()) << schema(AssessmentPrompt());
}

TEST(Prompts, HypothesisSchemaKeys) {
  const std::string s = schema(HypothesisPrompt());
  size_t at = 0;
  for (const char* key : {"title", "statement", "fields", "questions", "target", "indicator", "horizon_years",
                          "scenarios", "injection_suspected"}) {
    // The two-space indent selects top-level keys, and each must be found after the previous one,
    // so their order is checked too.
    size_t found = s.find("\n  " + inQuotes(key) + ":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  // Every field key of the hypothesis must appear as a key in the schema.
  for (const auto& k : hypothesis::FieldOrder()) EXPECT_TRUE(contains(s, inQuotes(k.value) + ": ")) << k.value;
  EXPECT_TRUE(contains(s, "\"Kui teeme X, siis Y muutub mehhanismi Z kaudu.\""));
  EXPECT_TRUE(contains(s, "\"indicator\": \"regulaarselt energiajooke tarbivad noored\""));
  EXPECT_TRUE(contains(s, "\"horizon_years\": 5,"));
  EXPECT_TRUE(contains(s, "\"injection_suspected\": false"));
  EXPECT_TRUE(contains(s, "\"sekkumine|alternatiiv\""));
  EXPECT_TRUE(contains(s, "\"tugev|keskmine|nõrk\""));
  // Nested keys may appear at any depth, so only their presence is checked.
  for (const char* key : {"description", "age_based", "age_min", "age_max", "kind", "name", "mechanism", "strength",
                          "text", "why", "field"}) {
    EXPECT_TRUE(contains(s, inQuotes(key) + ": ")) << key;
  }
}

TEST(Prompts, AssessmentSchemaKeys) {
  const std::string s = schema(AssessmentPrompt());
  for (const char* key : {"impacts", "stakeholders", "risks", "injection_suspected", "category", "title", "direct",
                          "direction", "basis", "uncertainty", "data_needed", "name", "kind", "change", "impact",
                          "why", "ask", "strength", "type", "text", "severity"}) {
    EXPECT_TRUE(contains(s, inQuotes(key) + ": ")) << key;
  }
  // Alternatives are given as a "|"-separated string value in the schema.
  EXPECT_TRUE(contains(s, "\"+|-|?\""));
  EXPECT_TRUE(contains(s, "\"kõrge|keskmine|madal\""));
  EXPECT_TRUE(contains(s, "\"injection_suspected\": false"));
}

TEST(Prompts, VocabulariesOfPart13) {
  const std::string b = sections(AssessmentPrompt())[1];
  // The rules section of prompt B must name every category, kind and type in quotes, so a value
  // added to one of those vocabularies without the prompt fails here.
  for (const auto& c : impact::Categories()) EXPECT_TRUE(contains(b, inQuotes(c.value))) << c.value;
  for (const auto& k : stakeholder::Kinds()) EXPECT_TRUE(contains(b, inQuotes(k.value))) << k.value;
  for (const auto& t : risk::Types()) EXPECT_TRUE(contains(b, inQuotes(t.value))) << t.value;
  const std::string a = sections(HypothesisPrompt())[1];
  for (const char* v : {"\"sekkumine\"", "\"alternatiiv\"", "\"tugev\"", "\"keskmine\"", "\"nõrk\"", "\"age_min\"",
                        "\"age_max\"", "\"age_based\""}) {
    EXPECT_TRUE(contains(a, v)) << v;
  }
}

TEST(Prompts, ClosingCounts) {
  EXPECT_EQ(sections(HypothesisPrompt())[4], "Anna täpselt 4 küsimust ja 3 stsenaariumi.");
  const std::string b = sections(AssessmentPrompt())[4];
  EXPECT_EQ(b, "Anna 4 mõju, 6 osapoolt vähemalt neljast eri liigist ja 6 eri tüüpi riski.");
  // Prompt A demands exact counts; prompt B's counts must not say "täpselt".
  EXPECT_FALSE(contains(b, "täpselt"));
}

// --- Patterns

TEST(Patterns, StoredExactly) {
  // Comparing with escaped literals shows the raw strings hold single backslashes.
  EXPECT_EQ(kNumberWithUnit, "\\d+([.,]\\d+)?\\s*(%|protsenti|eurot|€|miljonit|tuhat)");
  EXPECT_EQ(kSentence, "[^.!?]+[.!?]?");
  EXPECT_EQ(kUnderAge, "alla\\s+(\\d{1,2})");
  EXPECT_EQ(NumberWithUnitPattern().pattern(), std::string(kNumberWithUnit));
  EXPECT_EQ(SentencePattern().pattern(), std::string(kSentence));
  EXPECT_EQ(UnderAgePattern().pattern(), std::string(kUnderAge));
  // One address shows the pattern is compiled once and shared.
  EXPECT_EQ(&UnderAgePattern(), &UnderAgePattern());
  EXPECT_EQ(UnderAgePattern().NumberOfCapturingGroups(), 1);
}

std::string firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return "<none>";
  return std::string(m.data(), m.size());
}

TEST(Patterns, NumberWithUnit) {
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "12,5 %"), "12,5 %");
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "3 miljonit"), "3 miljonit");
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "2030"), "<none>");
  // The year has no unit and is skipped; the leftmost match is "1.5 tuhat" because only one unit
  // follows a number.
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "aastal 2030 kulub 1.5 tuhat eurot"), "1.5 tuhat");
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "hind 40€"), "40€");
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "20 PROTSENTI"), "<none>");  // case-sensitive
  // \s covers newline and tab, so a number and its unit may be split across lines.
  EXPECT_EQ(firstMatch(NumberWithUnitPattern(), "umbes 7\n\tprotsenti"), "7\n\tprotsenti");
}

TEST(Patterns, UnderAge) {
  std::string age;
  // PartialMatch fills age from capture group 1.
  EXPECT_TRUE(RE2::PartialMatch("alla 18-aastased", UnderAgePattern(), &age));
  EXPECT_EQ(age, "18");
  EXPECT_TRUE(RE2::PartialMatch("alla  7", UnderAgePattern(), &age));
  EXPECT_EQ(age, "7");
  EXPECT_FALSE(RE2::PartialMatch("Alla 18", UnderAgePattern()));
  EXPECT_FALSE(RE2::PartialMatch("alla18", UnderAgePattern()));
  EXPECT_TRUE(RE2::PartialMatch("müük alla\t123", UnderAgePattern(), &age));
  // \d{1,2} has no boundary after it, so "123" yields "12".
  EXPECT_EQ(age, "12");  // one or two digits
}

TEST(Patterns, Sentences) {
  const std::string text = "Üks. Kaks! Kolm";
  re2::StringPiece in(text), s;
  std::vector<std::string> got;
  while (RE2::FindAndConsume(&in, "(" + std::string(kSentence) + ")", &s)) got.emplace_back(s.data(), s.size());
  EXPECT_EQ(got, (std::vector<std::string>{"Üks.", " Kaks!", " Kolm"}));

  // The same with the shared compiled pattern.
  std::vector<std::string> got2;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && SentencePattern().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    got2.emplace_back(m.data(), m.size());
    // The next search starts at the end of this match; a match always has at least one character,
    // so the loop cannot stall.
    pos = static_cast<size_t>(m.data() - text.data()) + m.size();
  }
  EXPECT_EQ(got2, got);
  // Text made only of punctuation has no match, because the pattern needs one other character
  // first.
  EXPECT_EQ(firstMatch(SentencePattern(), "?!"), "<none>");
}

}  // namespace
}  // namespace core::analysis
