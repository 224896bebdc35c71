// The documents on arbitrary bytes read as an analysis: whatever reads
// renders in every format without a crash; the HTML and each SVG are
// well-formed XML, and the HTML fragments too; the same analysis gives the
// same bytes again.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "report/document/document.h"
#include "report/document/html.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckWellFormed(const std::string& xml, std::string_view root) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), "document.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  Check(doc != nullptr);
  xmlNodePtr r = xmlDocGetRootElement(doc);
  Check(r != nullptr && std::string_view(reinterpret_cast<const char*>(r->name)) == root);
  xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  namespace document = report::document;
  using document::Format;
  auto a = core::base::json::Read<core::analysis::Analysis>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) return 0;

  std::string html = document::Html(*a);
  CheckWellFormed(html, "html");
  Check(document::Html(*a) == html);
  std::string md = document::Markdown(*a);
  // No text of the analysis makes an HTML tag: every '<' is escaped.
  for (size_t i = md.find('<'); i != std::string::npos; i = md.find('<', i + 1)) Check(i > 0 && md[i - 1] == '\\');
  Check(document::Markdown(*a) == md);
  CheckWellFormed("<div>" + document::html::YearTable(*a) + document::html::SensitivityTable(*a) +
                      document::html::AssumptionsTable(*a) + document::html::HowComputed(*a) + "</div>",
                  "div");

  for (Format f : {Format::kMarkdown, Format::kHtml, Format::kCsv, Format::kSvgProjection, Format::kSvgSensitivity}) {
    auto bytes = document::Render(*a, f);
    if (!bytes.ok()) {
      Check(!bytes.error().message.empty());
      continue;
    }
    if (f == Format::kSvgProjection || f == Format::kSvgSensitivity) CheckWellFormed(*bytes, "svg");
  }
  // The workbook goes through a temporary file; a small analysis only, so the runs stay fast.
  if (size < 4096) {
    auto x = document::Render(*a, Format::kXlsx);
    Check(x.ok() ? !x->empty() : !x.error().message.empty());
  }
  return 0;
}
