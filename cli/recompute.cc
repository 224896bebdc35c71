#include "cli/cli.h"
#include "core/analysis/analysis.h"

namespace cli {

// recompute [--now TIME] [FILE]: reads an analysis, runs Recompute, writes the analysis.
int RunRecompute(const Args& args) {
  auto now = NowOption(args);
  if (!now.ok()) return UsageError(now.error().message);
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  core::analysis::Recompute(*analysis, *now);
  return EmitAnalysis(*analysis);
}

}  // namespace cli
