#include "cli/cli.h"
#include "client/client.h"
#include "core/base/json.h"

namespace cli {

int RunGet(const Args& args) {
  if (args.positional.empty()) return UsageError("analüüsi tunnus puudub");
  auto ctx = RequestContext(args, std::chrono::seconds(20));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  auto got = ServiceClient().Get(*ctx, args.positional[0]);
  if (got.error) return FailWith(got.error);
  auto out = core::base::json::Write(got.value);
  if (!out.ok()) return Fail("analüüsi ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
