// The analysis as a document to keep or send: Markdown and a self-contained
// HTML file built from the report's sections and charts, the analysis's
// fingerprint, and one entry point that renders or saves any export format.
//
//   auto html = report::document::Html(analysis);
//   if (auto e = report::document::Save(analysis, Format::kXlsx, "analuus.xlsx"); !e.ok()) fail(e.error().message);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/result.h"

namespace report::document {

// The formats an analysis can be exported in.
enum class Format {
  kMarkdown,        // GitHub-flavoured Markdown, text/markdown
  kHtml,            // one self-contained HTML file, text/html
  kCsv,             // the projection, text/csv
  kXlsx,            // the workbook
  kSvgProjection,   // the projection chart
  kSvgSensitivity,  // the sensitivity chart
};

// The format's usual file name ending without the dot ("md", "html", "csv",
// "xlsx", "svg") and its media type with charset where it has one.
std::string_view Extension(Format f);
std::string_view MediaType(Format f);

// The analysis's fingerprint: the SHA-256 of its wire form (the JSON the
// service sends), as 64 lowercase hexadecimal digits.
std::string Fingerprint(const core::analysis::Analysis& a);

// One year of a scenario's projection worked through the model's formula
// A(t) = P(t) · p · (1+d)^t · (1 − e · k · c) with the figures of the result
// and of the inputs it was computed from, as "Kuidas arvutati" shows it.
struct WorkedYear {
  std::string ScenarioID, ScenarioName;
  std::int64_t Year = 0, T = 0;  // the calendar year and t, the years after the base year
  double Population = 0;         // P(t): the result's projected population that year (else max(0, BasePop + Trend · t))
  double Prevalence = 0, Trend = 0;                 // p and d, the central values
  double Effect = 0, Compliance = 0, Coverage = 0;  // e (0 for a baseline), k and the scenario's c
  double Growth = 0;   // (1+d)^t
  double Remains = 0;  // 1 − e · k · c
  double Value = 0;    // the formula's figure, in the model's order of operations
  double Central = 0;  // the result's central value of the scenario that year
};

// The last year of the first scenario of the result that is not a baseline
// (of the first scenario when all are), with e, k from the result's inputs
// (the scenario with the same ID). Nothing without a result, without scenario
// results or series, or when the scenario's inputs are missing.
std::optional<WorkedYear> Worked(const core::analysis::Analysis& a);

// The whole document in Markdown: the title, the notice, the date of the
// result, the hypothesis with its fields and their provenance, the flaws, the
// questions with their answers, the scenarios with a table of the years, the
// sensitivity ranking, how the figures were computed, the impacts, parties,
// risks, sources, language-model calls, the input guard's findings and the
// fingerprint. Every text from the analysis is escaped so that it reads as
// written and cannot make markup.
std::string Markdown(const core::analysis::Analysis& a);

// The same document as one HTML file (lang="et"): inline CSS with print
// rules for A4, the charts as inline SVG, no script and no reference to any
// outside file or address; every text escaped.
std::string Html(const core::analysis::Analysis& a);

// The analysis in the format as bytes. Fails with an Estonian message (the
// chart's reason when an SVG has no chart to draw, the writer's error).
[[nodiscard]] core::base::Result<std::string> Render(const core::analysis::Analysis& a, Format f);

// Writes the analysis in the format to path: into a new file beside it
// (mode 0600), renamed over path once complete, so path holds either its old
// content or the whole document and nothing half-written is left behind.
// The error in Estonian, or success.
[[nodiscard]] core::base::Result<void> Save(const core::analysis::Analysis& a, Format f, const std::string& path);

}  // namespace report::document
