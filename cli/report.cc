#include "app/present/present.h"
#include "cli/cli.h"
#include "core/analysis/analysis.h"

namespace cli {

int RunReport(const Args& args) {
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  // The analysis view's labels, as the desktop program shows them; their
  // texts come from outside, so nothing in them reaches the terminal raw.
  std::string out;
  bool first = true;
  for (const std::string& label : app::present::Labels(app::present::ViewRows(*analysis, ""))) {
    if (!first) out.push_back('\n');
    out += Printable(label, true);
    first = false;
  }
  return Emit(out);
}

}  // namespace cli
