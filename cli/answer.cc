#include "cli/cli.h"
#include "core/analysis/analysis.h"

namespace cli {

// answer --id QUESTION --text ANSWER [--now TIME] [FILE]: runs AnswerQuestion and
// writes the analysis; an id that no question has fails with "Küsimust ei leitud: " + id.
int RunAnswer(const Args& args) {
  if (!args.Has("--id")) return UsageError("käsk answer vajab valikut --id");
  if (!args.Has("--text")) return UsageError("käsk answer vajab valikut --text");
  auto now = NowOption(args);
  if (!now.ok()) return UsageError(now.error().message);
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  const std::string id = args.Get("--id");
  if (!core::analysis::AnswerQuestion(*analysis, id, args.Get("--text"), *now)) {
    return Fail("Küsimust ei leitud: " + id);
  }
  return EmitAnalysis(*analysis);
}

}  // namespace cli
