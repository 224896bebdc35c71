#include "app/present/present.h"
#include "cli/cli.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"

namespace cli {

int RunReport(const Args& args) {
  auto input = ReadInput(args.positional.empty() ? "" : args.positional[0]);
  if (!input.ok()) return Fail(input.error().message);
  auto analysis = core::base::json::Read<core::analysis::Analysis>(*input);
  if (!analysis.ok()) return Fail("analüüsi ei saa lugeda: " + analysis.error().message);
  // The analysis view's labels, as the desktop program shows them.
  std::string out;
  bool first = true;
  for (const std::string& label : app::present::Labels(app::present::ViewRows(*analysis, ""))) {
    if (!first) out.push_back('\n');
    out += label;
    first = false;
  }
  return Emit(out);
}

}  // namespace cli
