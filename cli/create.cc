#include <string>

#include "app/present/present.h"
#include "cli/cli.h"
#include "client/client.h"
#include "core/analysis/analysis.h"

namespace cli {

int RunCreate(const Args& args) {
  if (args.positional.empty()) return UsageError("idee puudub");
  auto ctx = RequestContext(args, std::chrono::seconds(150));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  // The same check as the desktop program's submit button: trimmed, at least 15 characters.
  app::present::Submission submit = app::present::Submit(args.positional[0]);
  if (!submit.Send) return Fail(submit.Status);
  core::analysis::Analysis created;
  client::Failure err =
      ServiceClient().Do(*ctx, "POST", "/v1/analyses", "", client::NewAnalysis{std::move(submit.Idea)}, created);
  if (err) return FailWith(err);
  return EmitAnalysis(created);
}

}  // namespace cli
