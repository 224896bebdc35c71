/*
 * Renders an analysis as a document, table or chart in the chosen format and writes it to a file
 * or to standard output. The --format name is looked up in kFormats. --chart, allowed only with
 * svg, then swaps the chart kind through kCharts. All usage checks run before the input is read,
 * so a bad option never consumes standard input.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "report/document/document.h"

namespace cli {
namespace {

using report::document::Format;

struct Named {
  std::string_view name;
  Format format;
};

// "svg" alone means the projection chart; "--chart sensitivity" picks the other one.
constexpr Named kFormats[] = {
    {"md", Format::kMarkdown}, {"html", Format::kHtml}, {"csv", Format::kCsv}, {"xlsx", Format::kXlsx},
    {"svg", Format::kSvgProjection},
};

constexpr Named kCharts[] = {{"projection", Format::kSvgProjection}, {"sensitivity", Format::kSvgSensitivity}};

}  // namespace

int RunExport(const Args& args) {
  if (!args.Has("--format")) return UsageError("käsule export puudub valik --format md|html|csv|xlsx|svg");
  const std::string name = args.Get("--format");
  const Named* format = nullptr;
  // A scan over the whole table; with no match, format stays null and leads to the usage error
  // below.
  for (const Named& f : kFormats) format = f.name == name ? &f : format;
  if (format == nullptr) return UsageError("tundmatu vorming „" + name + "“ (lubatud: md, html, csv, xlsx, svg)");
  Format f = format->format;
  if (args.Has("--chart")) {
    // f holds kSvgProjection here only when --format svg was given, since no other name maps to
    // it.
    if (f != Format::kSvgProjection) return UsageError("valik --chart käib ainult vorminguga svg");
    const std::string chart = args.Get("--chart");
    const Named* c = nullptr;
    for (const Named& n : kCharts) c = n.name == chart ? &n : c;
    if (c == nullptr) return UsageError("tundmatu joonis „" + chart + "“ (lubatud: projection, sensitivity)");
    f = c->format;
  }
  const std::string out = args.Get("--out");
  const bool to_stdout = out.empty() || out == "-";
  // xlsx may only go to a file; "-" counts as standard output, like an empty or missing --out.
  if (f == Format::kXlsx && to_stdout) {
    return UsageError("vorming xlsx kirjutatakse ainult faili: kaalukoda-cli export --format xlsx --out FAIL [FAIL]");
  }

  auto analysis = ReadAnalysis(args);
  if (!analysis.ok()) return Fail(analysis.error().message);
  if (!to_stdout) {
    if (auto e = report::document::Save(*analysis, f, out); !e.ok()) return Fail(e.error().message);
    return kOK;
  }
  auto bytes = report::document::Render(*analysis, f);
  if (!bytes.ok()) return Fail(bytes.error().message);
  // The document as it is, byte for byte: no newline is added.
  if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0) {
    return Fail("väljundit ei saa kirjutada");
  }
  return kOK;
}

}  // namespace cli
