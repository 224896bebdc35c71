/*
 * Sends an idea to the analysis service and writes the created analysis, after the same trimming
 * and length checks the desktop program applies.
 */
#include <string>

#include "cli/cli.h"
#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/base/text.h"
#include "report/sections/sections.h"

namespace cli {

int RunCreate(const Args& args) {
  if (args.positional.empty()) return UsageError("idee puudub");
  // The fallback deadline of 150 s equals the HTTP layer's kRequestLimit.
  auto ctx = RequestContext(args, std::chrono::seconds(150));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  // The same check as the desktop program's submit button: trimmed, 15 to 2 000 characters.
  auto idea = core::analysis::TrimIdea(args.positional[0]);
  if (!idea.ok()) return Fail(idea.error().message);
  // The upper bound is counted in characters rather than bytes, so a multi-byte letter counts
  // once, and the message reports the current count.
  if (size_t n = core::base::text::CountChars(*idea); n > core::analysis::kMaxIdeaChars) {
    return Fail(std::string(core::analysis::kIdeaTooLong) + ", praegu " + report::Num(static_cast<double>(n)) + ".");
  }
  auto created = ServiceClient().Create(*ctx, *idea, "");
  if (created.error) return FailWith(created.error);
  return EmitAnalysis(created.value);
}

}  // namespace cli
