// libFuzzer target for the input guard's Scan: the findings must equal
// those of the plain definition (each pattern searched over the whole text), every
// excerpt must be valid UTF-8 of at most 160 bytes plus "…", and every kind one of
// the table's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/base/text.h"
#include "core/guard/guard.h"
#include "core/guard/internal.h"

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
  return 0;
}
