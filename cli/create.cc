#include <string>

#include "cli/cli.h"
#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace cli {

int RunCreate(const Args& args) {
  if (args.positional.empty()) return UsageError("idee puudub");
  auto ctx = RequestContext(args, std::chrono::seconds(150));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  std::string idea(core::base::text::TrimSpace(args.positional[0]));
  if (core::base::text::CountChars(idea) < 15) return Fail("Kirjelda ideed vähemalt 15 tähemärgiga.");
  core::analysis::Analysis created;
  client::Failure err =
      ServiceClient().Do(*ctx, "POST", "/v1/analyses", "", client::NewAnalysis{std::move(idea)}, created);
  if (err) return FailWith(err);
  auto out = core::base::json::Write(created);
  if (!out.ok()) return Fail("analüüsi ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
