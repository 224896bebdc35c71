// The JSON parsing conformance suite, run through the reader that the records
// use: each document is placed as the value of a key that the analysis record
// does not know, so the skipping scanner must judge it; strings and numbers
// are also read into typed values where the expected decoding is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = core::base::json;

// A copy of the suite (MIT licence, see its LICENSE) is kept with the tests.
const fs::path kSuite = fs::path(KAALUKODA_SOURCE_DIR) / "tests" / "data" / "json-test-suite" / "test_parsing";

std::string Slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Accepted when read as the value of an unknown key of an analysis, and as a
// whole document; the two must agree.
bool Accepted(const std::string& doc, std::string* why = nullptr) {
  auto wrapped = json::Read<core::analysis::Analysis>("{\"tundmatu_voti\":" + doc + "}");
  auto whole = json::Validate(doc);
  EXPECT_EQ(wrapped.ok(), whole.ok()) << (wrapped.ok() ? whole.error().message : wrapped.error().message);
  if (!wrapped.ok() && why) *why = wrapped.error().message;
  return wrapped.ok();
}

std::vector<fs::path> Files(const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kSuite)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(kSuite)) << "JSON test suite not found at " << kSuite.string();
  }
};

TEST_F(Conformance, EveryYesDocumentAccepted) {
  auto files = Files("y_");
  EXPECT_EQ(files.size(), 95u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string why;
    EXPECT_TRUE(Accepted(Slurp(f), &why)) << why;
  }
}

TEST_F(Conformance, EveryNoDocumentRejected) {
  auto files = Files("n_");
  EXPECT_EQ(files.size(), 188u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    EXPECT_FALSE(Accepted(Slurp(f)));
  }
}

// A string document ["…"] decoded into text.
TEST_F(Conformance, ImplementationDefinedStrings) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* file;
    std::string want;
  };
  Case cases[] = {
      {"i_string_UTF-8_invalid_sequence.json", "\xE6\x97\xA5\xD1\x88" + r},
      {"i_string_UTF8_surrogate_U+D800.json", r + r + r},
      {"i_string_invalid_utf-8.json", r},
      {"i_string_iso_latin_1.json", r},
      {"i_string_lone_utf8_continuation_byte.json", r},
      {"i_string_not_in_unicode_range.json", r + r + r + r},
      {"i_string_overlong_sequence_2_bytes.json", r + r},
      {"i_string_overlong_sequence_6_bytes.json", r + r + r + r + r + r},
      {"i_string_overlong_sequence_6_bytes_null.json", r + r + r + r + r + r},
      {"i_string_truncated-utf-8.json", r + r},
      {"i_string_1st_surrogate_but_2nd_missing.json", r},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", r + "\xE1\x88\xB4"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", r + "\n"},
      {"i_string_incomplete_surrogate_pair.json", r + "a"},
      {"i_string_incomplete_surrogates_escape_valid.json", r + r + "\n"},
      {"i_string_invalid_lonely_surrogate.json", r},
      {"i_string_invalid_surrogate.json", r + "abc"},
      {"i_string_inverted_surrogates_U+1D11E.json", r + r},
      {"i_string_lone_second_surrogate.json", r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string doc = Slurp(kSuite / c.file);
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(Accepted(doc));
    auto v = json::Read<std::vector<std::string>>(doc);
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ((*v)[0], c.want);
    EXPECT_EQ((*v)[0].find('\0'), std::string::npos);
    EXPECT_EQ((*v)[0].find('/'), std::string::npos);
  }
  // A cut-off sequence right before the closing quote: one U+FFFD per byte.
  auto cut = json::Read<std::vector<std::string>>("[\"\xE6\x97\"]");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)[0], r + r);
  // A lone surrogate escape as an object key.
  std::string doc = Slurp(kSuite / "i_object_key_lone_2nd_surrogate.json");
  EXPECT_TRUE(Accepted(doc));
  auto m = json::Read<std::map<std::string, std::int64_t>>(doc);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(*m, (std::map<std::string, std::int64_t>{{r, 0}}));
}

TEST_F(Conformance, ImplementationDefinedNumbers) {
  enum Outcome { kTooLarge, kZero, kNearest };
  struct Case {
    const char* file;
    Outcome as_number;
    double nearest;  // for kNearest
  };
  Case cases[] = {
      {"i_number_huge_exp.json", kTooLarge, 0},
      {"i_number_neg_int_huge_exp.json", kTooLarge, 0},
      {"i_number_pos_double_huge_exp.json", kTooLarge, 0},
      {"i_number_real_neg_overflow.json", kTooLarge, 0},
      {"i_number_real_pos_overflow.json", kTooLarge, 0},
      {"i_number_double_huge_neg_exp.json", kZero, 0},
      {"i_number_real_underflow.json", kZero, 0},
      {"i_number_too_big_neg_int.json", kNearest, -123123123123123123123123123123.0},
      {"i_number_too_big_pos_int.json", kNearest, 100000000000000000000.0},
      {"i_number_very_big_negative_int.json", kNearest, -237462374673276894279832749832423479823246327846.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string doc = Slurp(kSuite / c.file);
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(Accepted(doc));  // skipped as the value of an unknown key
    auto d = json::Read<std::vector<double>>(doc);
    switch (c.as_number) {
      case kTooLarge:
        ASSERT_FALSE(d.ok());
        EXPECT_NE(d.error().message.find("arv on liiga suur"), std::string::npos) << d.error().message;
        break;
      case kZero:
        ASSERT_TRUE(d.ok()) << d.error().message;
        EXPECT_EQ((*d)[0], 0.0);
        EXPECT_FALSE(std::signbit((*d)[0]));
        break;
      case kNearest:
        ASSERT_TRUE(d.ok()) << d.error().message;
        EXPECT_EQ((*d)[0], c.nearest);
        break;
    }
    EXPECT_FALSE(json::Read<std::vector<std::int64_t>>(doc).ok());
  }
  // Underflow keeps the sign.
  auto neg = json::Read<std::vector<double>>("[-123e-10000000]");
  ASSERT_TRUE(neg.ok());
  EXPECT_TRUE(std::signbit((*neg)[0]));
  EXPECT_EQ((*neg)[0], 0.0);
}

TEST_F(Conformance, ImplementationDefinedStructure) {
  struct Case {
    const char* file;
    bool accepted;
  };
  Case cases[] = {
      {"i_structure_500_nested_arrays.json", true},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string doc = Slurp(kSuite / c.file);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(Accepted(doc), c.accepted);
  }
  // The byte order mark also fails a document read as an analysis.
  EXPECT_FALSE(json::Read<core::analysis::Analysis>(Slurp(kSuite / "i_structure_UTF-8_BOM_empty_object.json")).ok());
}

// Every i_ file has an outcome above; a new file in the suite must be decided.
TEST_F(Conformance, EveryImplementationDefinedFileIsDecided) {
  auto files = Files("i_");
  EXPECT_EQ(files.size(), 35u);
  std::set<std::string> decided = {
      "i_string_UTF-8_invalid_sequence.json", "i_string_UTF8_surrogate_U+D800.json", "i_string_invalid_utf-8.json",
      "i_string_iso_latin_1.json", "i_string_lone_utf8_continuation_byte.json", "i_string_not_in_unicode_range.json",
      "i_string_overlong_sequence_2_bytes.json", "i_string_overlong_sequence_6_bytes.json",
      "i_string_overlong_sequence_6_bytes_null.json", "i_string_truncated-utf-8.json",
      "i_object_key_lone_2nd_surrogate.json", "i_string_1st_surrogate_but_2nd_missing.json",
      "i_string_1st_valid_surrogate_2nd_invalid.json", "i_string_incomplete_surrogate_and_escape_valid.json",
      "i_string_incomplete_surrogate_pair.json", "i_string_incomplete_surrogates_escape_valid.json",
      "i_string_invalid_lonely_surrogate.json", "i_string_invalid_surrogate.json",
      "i_string_inverted_surrogates_U+1D11E.json", "i_string_lone_second_surrogate.json", "i_number_huge_exp.json",
      "i_number_neg_int_huge_exp.json", "i_number_pos_double_huge_exp.json", "i_number_real_neg_overflow.json",
      "i_number_real_pos_overflow.json", "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json", "i_number_too_big_pos_int.json", "i_number_very_big_negative_int.json",
      "i_structure_500_nested_arrays.json", "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json", "i_structure_UTF-8_BOM_empty_object.json"};
  for (const auto& f : files) EXPECT_EQ(decided.count(f.filename().string()), 1u) << f.filename().string();
}

// Strings of accepted documents of the form ["…"] read as text too.
TEST_F(Conformance, YesStringsReadAsText) {
  for (const auto& f : Files("y_string_")) {
    SCOPED_TRACE(f.filename().string());
    std::string doc = Slurp(f);
    if (doc.empty() || doc[0] != '[') continue;  // a bare string at the top
    auto v = json::Read<std::vector<std::string>>(doc);
    EXPECT_TRUE(v.ok()) << v.error().message;
  }
}

}  // namespace
