/*
 * Reads an analysis document and writes it again as compact JSON through EmitAnalysis.
 */
#include "cli/cli.h"
#include "core/analysis/analysis.h"

namespace cli {

int RunFormat(const Args& args) {
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  return EmitAnalysis(*analysis);
}

}  // namespace cli
