#include "cli/cli.h"
#include "core/analysis/analysis.h"
#include "report/sections/sections.h"

namespace cli {

int RunReport(const Args& args) {
  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  // The analysis's lines, as the desktop program's view shows them; their
  // texts come from outside, so nothing in them reaches the terminal raw.
  std::string out;
  bool first = true;
  for (const std::string& line : report::Lines(report::Build(*analysis))) {
    if (!first) out.push_back('\n');
    out += Printable(line, true);
    first = false;
  }
  return Emit(out);
}

}  // namespace cli
