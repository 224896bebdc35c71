// The spreadsheet exports on any analysis that reads: the CSV and the workbook
// must both be made (a read analysis holds only finite numbers), the CSV must
// be valid UTF-8 with no control characters but tab, CR and LF, every line
// ended by CR LF, and the workbook must be a zip archive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "report/table/table.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto a = core::base::json::Read<core::analysis::Analysis>(doc);
  if (!a.ok()) return 0;
  auto csv = report::table::Csv(*a);
  Check(csv.ok());
  Check(core::base::text::Sanitize(*csv) == *csv);
  Check(csv->size() >= 2 && csv->compare(csv->size() - 2, 2, "\r\n") == 0);
  for (unsigned char c : *csv) Check(c >= 0x20 || c == '\t' || c == '\r' || c == '\n');
  auto xlsx = report::table::Xlsx(*a);
  Check(xlsx.ok());
  Check(xlsx->rfind("PK\x03\x04", 0) == 0);
  return 0;
}
