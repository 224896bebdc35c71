// libFuzzer target for the listener's own reading of outside input: the
// request-head check and the request target. The input up to and including
// the first empty line is a complete head, otherwise a partial one. A
// refusal must be one of the listener's statuses with a reason; a complete
// head that is accepted must not be refused while it was still arriving; an
// absolute-form target gives its authority and a path from the root.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/http/listener.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_head: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t end = in.find("\r\n\r\n");
  const bool complete = end != std::string_view::npos;
  std::string_view head = complete ? in.substr(0, end + 4) : in;
  server::HeadCheck got = server::CheckHead(head, complete);
  switch (got.status) {
    case 0: break;
    case 400: case 411: case 413: case 414: case 431:
      check(!got.detail.empty(), "a refusal without a reason");
      break;
    default:
      check(false, "an unexpected status");
  }
  if (complete && got.status == 0) {
    for (size_t cut : {size_t{0}, head.size() / 3, head.size() / 2, head.size() - 1}) {
      check(server::CheckHead(head.substr(0, cut), false).status == 0, "an accepted head refused while arriving");
    }
    std::string_view line = head.substr(0, head.find('\r'));
    auto sp = line.find(' ');
    std::string_view target = sp == std::string_view::npos ? line : line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    server::Target t = server::ParseTarget(target);
    check(t.path.size() <= target.size() + 1 && t.owner.size() <= target.size(), "a decoded target longer than its text");
    check(t.authority.size() <= target.size(), "an authority longer than the target");
    check(t.absolute || t.authority.empty(), "an authority without the absolute form");
    check(!t.absolute || t.path.starts_with("/"), "an absolute target without a path");
  }
  return 0;
}
