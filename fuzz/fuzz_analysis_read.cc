// The analysis reader on arbitrary bytes. A document that reads must write,
// and what is written must read back to the same record and write to the
// same bytes again. The same bytes taken as one text must be written and read
// back as that text with each invalid UTF-8 byte replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  namespace json = core::base::json;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  {
    auto text = json::Write(std::vector<std::string>{std::string(doc)});
    Check(text.ok());
    auto back = json::Read<std::vector<std::string>>(*text);
    Check(back.ok() && back->size() == 1 && (*back)[0] == core::base::text::Sanitize(doc));
  }
  auto first = json::Read<core::analysis::Analysis>(doc);
  if (!first.ok()) {
    Check(!first.error().message.empty());
    return 0;
  }
  auto written = json::Write(*first);
  Check(written.ok());  // nothing that reads can fail to write
  auto second = json::Read<core::analysis::Analysis>(*written);
  Check(second.ok());
  Check(*second == *first);
  auto again = json::Write(*second);
  Check(again.ok() && *again == *written);
  return 0;
}
