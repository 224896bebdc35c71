#include <string>

#include "app/present/present.h"
#include "cli/cli.h"
#include "client/client.h"

namespace cli {

int RunCreate(const Args& args) {
  if (args.positional.empty()) return UsageError("idee puudub");
  auto ctx = RequestContext(args, std::chrono::seconds(150));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  // The same check as the desktop program's submit button: trimmed, at least 15 characters.
  app::present::Submission submit = app::present::Submit(args.positional[0]);
  if (!submit.Send) return Fail(submit.Status);
  auto created = ServiceClient().Create(*ctx, submit.Idea, "");
  if (created.error) return FailWith(created.error);
  return EmitAnalysis(created.value);
}

}  // namespace cli
