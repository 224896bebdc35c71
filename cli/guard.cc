// kaalukoda-cli guard [FILE]: the input guard's findings in a plain UTF-8 text.
#include "cli/cli.h"
#include "core/base/json.h"
#include "core/guard/guard.h"

namespace cli {

int RunGuard(const Args& args) {
  auto input = ReadInput(args.positional.empty() ? "" : args.positional[0]);
  if (!input.ok()) return Fail(input.error().message);
  const auto findings = core::guard::Scan(*input);
  // The generic writer gives null for an empty list; this command always writes an array.
  if (findings.empty()) return Emit("[]");
  auto out = core::base::json::Write(findings);
  if (!out.ok()) return Fail("leide ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
