// libFuzzer target for DetectFlaws and the hypothesis accessors.
//
// The input is cut at NUL bytes into up to nine field texts, given to the field
// keys in the order of FieldOrder (a piece that is a single 0x01 byte leaves its
// field out). The texts may hold any bytes, invalid UTF-8 included. The result
// is checked against a plain reference that follows the rules word for word on
// the base text helpers (ToLower, SplitSpace, TrimSpace, CountChars), and the
// fast internal helpers against their plain definitions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/hypothesis/internal.h"

namespace {

namespace text = core::base::text;
namespace hyp = core::hypothesis;

// Unlike a trap, this prints which rule broke before aborting, so a crash report names the failing
// comparison.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_detect_flaws: %s\n", what);
    std::abort();
  }
}

// --- The reference: the rules as written, without shortcuts.

std::string refGet(const hyp::Hypothesis& h, const char* key) {
  // A key that is absent gives the empty string, which refMissing then counts as missing, the same
  // as an empty or blank field.
  auto it = h.Fields.find(key);
  return it == h.Fields.end() ? std::string() : std::string(text::TrimSpace(it->second.Text));
}

bool refMissing(const hyp::Hypothesis& h, const char* key) {
  const std::string l = text::ToLower(refGet(h, key));
  // The text is trimmed and lowered first, so "  Täpsustamata veel" and "-" both count as missing,
  // while "--" does not.
  return l.empty() || l.starts_with("täpsustamata") || l.starts_with("pole teada") || l == "-";
}

template <class List>
bool refContainsAny(std::string_view t, const List& list) {
  // Matching is by substring on the lowered text, so a listed word also matches inside a longer
  // word.
  const std::string l = text::ToLower(t);
  for (std::string_view w : list) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string refFirstWords(std::string_view t, size_t n) {
  std::string out;
  // Only the first n whitespace-separated words are kept, joined by single spaces, so runs of
  // spaces or tabs collapse.
  const auto w = text::SplitSpace(t);
  for (size_t i = 0; i < w.size() && i < n; ++i) {
    if (i) out += ' ';
    out += w[i];
  }
  return out;
}

bool wordChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == U'õ' || c == U'ä' || c == U'ö' || c == U'ü' ||
         c == U'š' || c == U'ž';
}

// Collects the distinct lowered words of at least four characters, counted in code points rather
// than bytes, so "mõju" is kept while "õlu" is dropped; any other character ends a word.
std::vector<std::string> refWords(std::string_view t) {
  const std::string l = text::ToLower(t);
  std::vector<std::string> out;
  std::string cur;
  size_t chars = 0;
  auto flush = [&] {
    if (chars >= 4) out.push_back(cur);
    cur.clear();
    chars = 0;
  };
  for (size_t i = 0; i < l.size();) {
    const size_t at = i;
    const char32_t c = text::Decode(l, i);
    if (wordChar(c)) {
      cur.append(l, at, i - at);
      ++chars;
    } else {
      flush();
    }
  }
  flush();
  // Sorting and removing duplicates turns the words into a set, which refSimilarity needs for
  // binary_search and a correct union size.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double refSimilarity(std::string_view a, std::string_view b) {
  const auto A = refWords(a), B = refWords(b);
  if (A.empty() || B.empty()) return 0;
  size_t common = 0;
  for (const auto& w : A) common += std::binary_search(B.begin(), B.end(), w) ? 1 : 0;
  // Jaccard index on the word sets: "Noorte tervis halveneb" against "Noorte tervis paraneb"
  // shares 2 of 4 distinct words, giving 0.5. That is not above 0.6, so no flaw is raised.
  return double(common) / double(A.size() + B.size() - common);
}

// Codes are pushed in a fixed rule order, so the comparison with DetectFlaws checks both the set
// of flaws and their order.
std::vector<std::string> refDetect(const hyp::Hypothesis& h) {
  std::vector<std::string> out;
  const bool pm = refMissing(h, "probleem"), tm = refMissing(h, "tulemus");
  if (pm) {
    out.push_back("probleem-puudub");
  } else if (refContainsAny(refFirstWords(refGet(h, "probleem"), 4), hyp::kSolutionWords)) {
    out.push_back("lahendus-enne-probleemi");
  }
  // Needs both texts present; the trimmed texts are compared, not the raw field text.
  if (!pm && !tm && refSimilarity(refGet(h, "probleem"), refGet(h, "tulemus")) > 0.6) {
    out.push_back("eesmark-vordub-probleemiga");
  }
  if (tm) {
    out.push_back("tulemus-puudub");
  } else {
    const std::string t = refGet(h, "tulemus");
    bool digit = false;
    // Only ASCII digits count; a number written in words needs a measure word to avoid the flaw.
    for (char c : t) digit = digit || (c >= '0' && c <= '9');
    if (!digit && !refContainsAny(t, hyp::kMeasureWords)) out.push_back("moodik-puudub");
  }
  if (refMissing(h, "pohjus")) {
    out.push_back("pohjus-puudub");
  } else {
    const std::string p = refGet(h, "pohjus");
    // A cause is accepted either with a causal word or at 40 characters or more.
    if (!refContainsAny(p, hyp::kCausalWords) && text::CountChars(p) < 40) {
      out.push_back("pohjuslikkus-pohjendamata");
    }
  }
  if (refMissing(h, "sihtruhm")) out.push_back("sihtruhm-puudub");
  if (refMissing(h, "ajaperiood")) out.push_back("ajaperiood-puudub");
  const std::string alt = text::ToLower(refGet(h, "alternatiivid"));
  // A baseline counts as present only if the alternatives mention "muudatust ei tehta" or contain
  // "baas" anywhere, "baasstsenaarium" included.
  if (refMissing(h, "alternatiivid") ||
      (alt.find("muudatust ei tehta") == std::string::npos && alt.find("baas") == std::string::npos)) {
    out.push_back("baasstsenaarium-puudub");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The helpers against their plain definitions, on the whole input.
  check(hyp::trimSpace(in) == text::TrimSpace(in), "trimSpace differs from TrimSpace");
  std::string lowered;
  hyp::appendLower(lowered, in);
  check(lowered == text::ToLower(in), "appendLower differs from ToLower");
  // missingText takes text that is already trimmed, so the lambda restates refMissing's rule on
  // that same trimmed input.
  check(hyp::missingText(text::TrimSpace(in)) ==
            [&] {
              const std::string l = text::ToLower(text::TrimSpace(in));
              return l.empty() || l.starts_with("täpsustamata") || l.starts_with("pole teada") || l == "-";
            }(),
        "missingText differs");
  check(hyp::firstWords(in, 4) == refFirstWords(in, 4), "firstWords differs");
  {
    const auto w = hyp::words(in);
    const auto r = refWords(in);
    check(std::vector<std::string>(w.begin(), w.end()) == r, "words differs");
  }

  // The hypothesis from the input.
  hyp::Hypothesis h;
  const auto& order = hyp::FieldOrder();
  size_t start = 0, k = 0;
  // The test start <= in.size() lets a trailing NUL yield one last empty piece. An empty input
  // gives one empty field for the first key, and pieces beyond the ninth are ignored.
  while (k < order.size() && start <= in.size()) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view piece = in.substr(start, end - start);
    // Every field gets the same label; a skipped key stays absent, not empty.
    if (piece != "\x01") h.Fields[order[k]] = hyp::Field{order[k], std::string(piece), "AI-SÜNTEES"};
    ++k;
    start = end + 1;
  }

  const auto flaws = hyp::DetectFlaws(&h);
  // refDetect can push at most seven codes: one of the two problem codes, the goal code, one of
  // the two result codes, one of the two cause codes, the target group, the period and the
  // baseline.
  check(flaws.size() <= 7, "more than seven flaws");
  std::vector<std::string> codes;
  for (const auto& f : flaws) {
    codes.push_back(f.Code);
    check(!f.Title.empty() && !f.Detail.empty() && !f.Field.empty() && !f.Severity.empty(), "empty flaw text");
  }
  check(codes == refDetect(h), "DetectFlaws differs from the reference");
  if (h.Fields.count("probleem") && h.Fields.count("tulemus")) {
    // Compared on the raw, untrimmed texts; both keys exist here, so operator[] inserts nothing.
    const double s = hyp::similarity(h.Fields["probleem"].Text, h.Fields["tulemus"].Text);
    check(s == refSimilarity(h.Fields["probleem"].Text, h.Fields["tulemus"].Text), "similarity differs");
    check(s >= 0 && s <= 1, "similarity out of range");
  }

  for (const auto& key : order) {
    // Both Get and Missing must agree with the reference for every key, present or not.
    check(hyp::Get(h, key) == refGet(h, key.value.c_str()), "Get differs");
    check(hyp::Missing(h, key) == refMissing(h, key.value.c_str()), "Missing differs");
  }

  // Set trims, and a second DetectFlaws on the same record gives the same list.
  hyp::Hypothesis copy = h;
  // The loop reads h and writes copy, so the map being walked is never modified while iterating.
  for (const auto& [key, field] : h.Fields) hyp::Set(copy, key, field.Text, field.Label);
  check(hyp::DetectFlaws(&copy) == flaws, "Set changed the flaws");
  return 0;
}
