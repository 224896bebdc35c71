#include "cli/cli.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"

namespace cli {

// recompute [--now TIME] [FILE]: reads an analysis, runs Recompute, writes the analysis.
int RunRecompute(const Args& args) {
  auto now = NowOption(args);
  if (!now.ok()) return UsageError(now.error().message);
  auto input = ReadInput(args.positional.empty() ? "" : args.positional[0]);
  if (!input.ok()) return Fail(input.error().message);
  auto analysis = core::base::json::Read<core::analysis::Analysis>(*input);
  if (!analysis.ok()) return Fail("analüüsi ei saa lugeda: " + analysis.error().message);
  core::analysis::Recompute(*analysis, *now);
  auto out = core::base::json::Write(*analysis);
  if (!out.ok()) return Fail("analüüsi ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
