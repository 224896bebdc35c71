// kaalukoda-document: an analysis file in one of the export formats, for
// scripts (docs/report.png) and for looking at a document by hand.
//
//   build/bin/kaalukoda-document html tests/data/typical_analysis.json > analuus.html
//   build/bin/kaalukoda-document xlsx analysis.json analuus.xlsx
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "report/document/document.h"

namespace {

using report::document::Format;

// Printed for any argument error, with exit status 2; file and parse errors use status 1.
constexpr std::string_view kUsage =
    "kasutus: kaalukoda-document VORMING ANALÜÜS.json [VÄLJUND]\n"
    "VORMING: md, html, csv, xlsx, svg-prognoos, svg-tundlikkus; ilma VÄLJUNDita standardväljundisse (xlsx ainult faili)\n";

// Linear lookup in a fixed table. An unknown word such as "pdf" returns false and leaves f unset.
bool ParseFormat(std::string_view s, Format& f) {
  struct Name {
    std::string_view name;
    Format format;
  } names[] = {{"md", Format::kMarkdown},          {"html", Format::kHtml}, {"csv", Format::kCsv},
               {"xlsx", Format::kXlsx},            {"svg-prognoos", Format::kSvgProjection},
               {"svg-tundlikkus", Format::kSvgSensitivity}};
  for (const auto& n : names)
    if (n.name == s) {
      f = n.format;
      return true;
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Format f;
  // Takes two or three arguments after the program name. xlsx also needs the output path, so "xlsx
  // a.json" alone is rejected here. The or-chain short-circuits, so f is read only after
  // ParseFormat has set it.
  if ((argc != 3 && argc != 4) || !ParseFormat(argv[1], f) || (f == Format::kXlsx && argc != 4)) {
    std::cerr << kUsage;
    return 2;
  }
  // Binary mode passes the file's bytes to the JSON reader unchanged.
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "faili „" << argv[2] << "“ ei saa lugeda\n";
    return 1;
  }
  std::stringstream ss;
  // The whole file is read into memory before parsing.
  ss << in.rdbuf();
  auto a = core::base::json::Read<core::analysis::Analysis>(ss.str());
  if (!a.ok()) {
    std::cerr << argv[2] << ": " << a.error().message << "\n";
    return 1;
  }
  // With an output path, Save writes the file and nothing goes to stdout.
  if (argc == 4) {
    if (auto e = report::document::Save(*a, f, argv[3]); !e.ok()) {
      std::cerr << e.error().message << "\n";
      return 1;
    }
    return 0;
  }
  auto bytes = report::document::Render(*a, f);
  if (!bytes.ok()) {
    std::cerr << bytes.error().message << "\n";
    return 1;
  }
  // fwrite with an explicit size writes every byte, zero bytes included.
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  // A failed final flush, such as on a full disk or a closed pipe, gives exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
