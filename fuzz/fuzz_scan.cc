// libFuzzer target for the input guard's Scan and Screen: Scan's findings must
// equal those of the plain definition (each pattern searched over the whole text),
// every excerpt must be valid UTF-8 of at most 160 bytes plus "…", and every kind
// one of the table's. Screen must hold every finding of Scan, and each of its
// excerpts must be cut from the input: the excerpt of a passage of the input
// and, for valid UTF-8 input, that passage itself when not cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/base/text.h"
#include "core/guard/guard.h"
#include "core/guard/internal.h"
#include "core/guard/screen.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_scan: %s\n", what);
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = core::base::text::ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto findings = core::guard::Scan(text);
  check(findings == core::guard::scanNaive(text), "Scan differs from scanNaive");
  const auto& table = core::guard::Table();
  size_t entry = 0;
  for (const auto& f : findings) {
    check(validUtf8(f.Excerpt), "excerpt is not valid UTF-8");
    check(!f.Excerpt.empty(), "empty excerpt");
    const bool cut = f.Excerpt.ends_with("…");
    check(f.Excerpt.size() <= core::guard::kMaxExcerptBytes + (cut ? 3 : 0), "excerpt too long");
    while (entry < table.size() && table[entry].kind != f.Kind) ++entry;  // kinds in table order
    check(entry < table.size(), "kind out of table order");
  }

  const auto screened = core::guard::Screen(text);
  size_t j = 0;
  for (const auto& f : findings) {  // Scan's findings, in order, among Screen's
    while (j < screened.size() && !(screened[j] == f)) ++j;
    check(j < screened.size(), "a finding of Scan is missing from Screen");
    ++j;
  }
  const auto hits = core::guard::screenHits(text);
  check(hits.size() == screened.size(), "Screen and its hits differ in number");
  const auto rules = core::guard::screenRules();
  const bool valid = validUtf8(text);
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    check(h.start < h.end && h.end <= text.size(), "hit outside the input");
    check(h.entry < rules.size() && rules[h.entry].kind == screened[i].Kind, "kind of another entry");
    const std::string_view passage = text.substr(h.start, h.end - h.start);
    check(screened[i].Excerpt == core::guard::excerpt(passage), "excerpt not cut from the input");
    check(validUtf8(screened[i].Excerpt), "screen excerpt is not valid UTF-8");
    if (valid && passage.size() <= core::guard::kMaxExcerptBytes) {
      check(text.find(screened[i].Excerpt) != std::string_view::npos, "excerpt is not a substring of the input");
    }
  }
  return 0;
}
