// kaalukoda-cli flaws [FILE]: the structural flaws of an analysis's hypothesis.
#include "cli/cli.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/hypothesis/hypothesis.h"

namespace cli {

int RunFlaws(const Args& args) {
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  const auto flaws = core::hypothesis::DetectFlaws(&analysis->Hypothesis);
  // The generic writer gives null for an empty list; this command always writes an array.
  if (flaws.empty()) return Emit("[]");
  auto out = core::base::json::Write(flaws);
  if (!out.ok()) return Fail("vigu ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
