// The RFC 3339 time parser on arbitrary text. A time that parses must format,
// and the formatted text must parse to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/time.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = core::base::ParseTime(text);
  if (!t.ok()) {
    Check(!t.error().message.empty());
    return 0;
  }
  Check(t->nanos >= 0 && t->nanos <= 999999999);
  Check(t->offset_seconds > -86400 && t->offset_seconds < 86400);
  auto formatted = core::base::FormatTime(*t);
  Check(formatted.ok());
  Check(formatted->size() <= text.size());  // never longer than needed
  auto back = core::base::ParseTime(*formatted);
  Check(back.ok());
  Check(back->SameInstant(*t) && back->offset_seconds == t->offset_seconds);
  auto twice = core::base::FormatTime(*back);
  Check(twice.ok() && *twice == *formatted);
  return 0;
}
