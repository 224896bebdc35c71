// kaalukoda-cli prompt hypothesis|assessment|joined: a system prompt of the
// language-model step as it is stored, followed by a newline.
#include <string>

#include "cli/cli.h"
#include "core/analysis/prompts.h"

namespace cli {

int RunPrompt(const Args& args) {
  if (args.positional.empty()) return UsageError("käsule prompt puudub viiba nimi: hypothesis, assessment või joined");
  const std::string& name = args.positional[0];
  if (name == "hypothesis") return Emit(core::analysis::HypothesisPrompt());
  if (name == "assessment") return Emit(core::analysis::AssessmentPrompt());
  if (name == "joined") return Emit(core::analysis::JoinedPrompt());
  return UsageError("tundmatu viip „" + name + "“; lubatud on hypothesis, assessment ja joined");
}

}  // namespace cli
