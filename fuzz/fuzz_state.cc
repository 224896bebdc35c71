// libFuzzer target for saved states as a database gives them back (a file
// copied from elsewhere included, as `kaalukoda-server migrate --from` reads
// it): the input's first byte splits it into a state and its key state. Every
// input either reads or is refused with a reason, never read past its end;
// a state packed again against a plain key state reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/store/packing.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_state: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0], in.size());
  const std::string key(in.substr(0, cut)), stored(in.substr(cut));
  auto doc = server::ReadState(stored, [&](std::int64_t) -> core::base::Result<std::optional<std::string>> {
    return std::optional<std::string>(key);
  });
  check(doc.ok() || !doc.error().message.empty(), "a refusal without a reason");
  if (!key.empty() && key[0] == '{') {
    auto packed = server::PackState(stored, 1, key);
    check(packed.ok(), "packing failed");
    auto back = server::ReadState(*packed, [&](std::int64_t) -> core::base::Result<std::optional<std::string>> {
      return std::optional<std::string>(key);
    });
    check(back.ok() && *back == stored, "a packed state did not read back");
  }
  return 0;
}
