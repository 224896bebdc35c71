// HTML pieces of the analysis document for pages that show parts of it on
// their own, such as the service's web pages under a strict
// Content-Security-Policy: every fragment is well-formed XML as well as HTML,
// carries classes only (no style attribute, no script, no outside address)
// and escapes every text for its context.
//
//   page += "<h2>Tundlikkus</h2>" + report::document::html::SensitivityTable(a);
#pragma once

#include <string>
#include <string_view>

#include "core/analysis/analysis.h"

namespace report::document::html {

// Text for an element's content: invalid UTF-8 bytes, U+FFFE, U+FFFF and
// bidirectional controls become U+FFFD, other control characters but tab and
// line breaks are removed (CR LF and CR become LF), and & < > are escaped.
std::string EscapeText(std::string_view s);

// The same for a double-quoted attribute value, with " and ' escaped as well
// and line breaks and tabs written as character references.
std::string EscapeAttribute(std::string_view s);

// The projection year by year: a table (class "aastad") with a row per
// scenario and year (scenario, year, low, central, high, change of the
// central value against the baseline that year). Without a result, a
// paragraph (class "pole-tulemust") with the reason.
std::string YearTable(const core::analysis::Analysis& a);

// The sensitivity ranking: a table (class "tundlikkus") with a row per
// assumption, greatest swing first (assumption, the intervention's difference
// from the baseline with it at its low end and at its high end, the swing).
// Without rows, a paragraph (class "pole-tulemust") saying why.
std::string SensitivityTable(const core::analysis::Analysis& a);

// Every assumption of the projection (prevalence, trend, each scenario's
// effect and compliance), from the result's inputs when there is a result and
// from the analysis otherwise: a table (class "eeldused") with the title,
// symbol, value, range, unit, basis and provenance.
std::string AssumptionsTable(const core::analysis::Analysis& a);

// The section "Kuidas arvutati" (a <section class="kuidas-arvutati">): the
// model's formula in words and symbols, the population line, how the ranges
// come about, AssumptionsTable and one worked year (see Worked in document.h)
// with its figures put into the formula.
std::string HowComputed(const core::analysis::Analysis& a);

}  // namespace report::document::html
