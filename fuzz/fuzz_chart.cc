// The charts on arbitrary bytes read as an analysis: whatever reads draws
// either no chart (with a message) or both SVG documents well-formed, with
// the same bytes when drawn again.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "report/chart/chart.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckWellFormed(const std::string& svg) {
  xmlDocPtr doc = xmlReadMemory(svg.data(), int(svg.size()), "chart.svg", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  Check(doc != nullptr);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  Check(root != nullptr && std::string_view(reinterpret_cast<const char*>(root->name)) == "svg");
  xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  namespace chart = report::chart;
  auto a = core::base::json::Read<core::analysis::Analysis>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) return 0;
  auto p = chart::Projection(*a);
  if (p.ok()) {
    std::string svg = chart::ToSVG(*p);
    CheckWellFormed(svg);
    Check(chart::ToSVG(*chart::Projection(*a)) == svg);
  } else {
    Check(!p.error().message.empty());
  }
  auto s = chart::Sensitivity(*a);
  if (s.ok()) {
    CheckWellFormed(chart::ToSVG(*s));
  } else {
    Check(!s.error().message.empty());
  }
  return 0;
}
