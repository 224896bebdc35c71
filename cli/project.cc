#include "cli/cli.h"
#include "core/base/json.h"
#include "core/scenario/scenario.h"

namespace cli {

// project [--now TIME] [FILE]: reads an Inputs document and writes the Result of
// Run; a projection error prints its message alone.
int RunProject(const Args& args) {
  auto now = NowOption(args);
  if (!now.ok()) return UsageError(now.error().message);
  auto input = ReadInput(args.positional.empty() ? "" : args.positional[0]);
  if (!input.ok()) return Fail(input.error().message);
  auto inputs = core::base::json::Read<core::scenario::Inputs>(*input);
  if (!inputs.ok()) return Fail("projektsiooni sisendit ei saa lugeda: " + inputs.error().message);
  auto result = core::scenario::Run(std::move(*inputs), *now);
  if (!result.ok()) return Fail(result.error().message);
  auto out = core::base::json::Write(*result);
  if (!out.ok()) return Fail("projektsiooni tulemust ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
