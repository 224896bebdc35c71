/*
 * Fetches one analysis by id from the service and writes it as JSON, with a 20 s deadline unless
 * --timeout is given.
 */
#include "cli/cli.h"
#include "client/client.h"

namespace cli {

int RunGet(const Args& args) {
  if (args.positional.empty()) return UsageError("analüüsi tunnus puudub");
  auto ctx = RequestContext(args, std::chrono::seconds(20));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  auto got = ServiceClient().Get(*ctx, args.positional[0]);
  if (got.error) return FailWith(got.error);
  return EmitAnalysis(got.value);
}

}  // namespace cli
