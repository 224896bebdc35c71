// The analysis as titled sections of rows, numbers and labels, without any
// screen or document format: what the desktop program's analysis view and
// `kaalukoda-cli report` show, and what the document renderers read.
//
//   report::Document d = report::Build(analysis);
//   for (const std::string& line : report::Lines(d)) print(line);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"

namespace report {

// ---------------------------------------------------------------------------
// Records

// What a row of a section holds and how its plain line is made.
enum class RowKind {
  kText,      // a sentence of its own: Text
  kField,     // a titled text: Label ": " Text (a hypothesis field under its title)
  kNumbered,  // an item of a numbered list: Label ". " Text (Label is the number)
  kBullet,    // an item with its class: "• " Text " (" Note ")"
  kScenario,  // a scenario's figures at the end of the horizon: Label (its name) and Numbers
};

// The figures of a scenario row.
struct Figures {
  std::int64_t Year = 0;                // the last year of the horizon
  double Low = 0, Central = 0, High = 0;
  double DiffPct = 0;                   // change of the central value against the baseline, as a fraction
  friend bool operator==(const Figures&, const Figures&) = default;
};

// One row of a section.
struct Row {
  RowKind Kind = RowKind::kText;
  std::string Key;    // the record's key (a field key, a scenario id, a party id), or empty
  std::string Label;  // kField: the field's title; kNumbered: the number; kScenario: the scenario's name
  std::string Text;
  std::string Note;   // kBullet: the class in parentheses (a party's kind title, a risk's severity)
  Figures Numbers;    // kScenario only
  std::string Name;   // the row's role, "result_error" for the reason a projection is missing, or empty
  friend bool operator==(const Row&, const Row&) = default;
};

// One titled section.
struct Section {
  std::string Key;    // the section's stable name: "hupotees", "kusimused", "stsenaariumid", "osapooled", "riskid"
  int Number = 0;     // its number in the analysis view, fixed by Key (a section left out leaves a gap)
  std::string Title;  // "Hüpotees", "Stsenaariumid (noored)"
  std::vector<Row> Rows;
  friend bool operator==(const Section&, const Section&) = default;
};

// The analysis as a document: its title, its notice and the sections that have content.
struct Document {
  std::string ID, Title, Notice;
  std::vector<Section> Sections;
  friend bool operator==(const Document&, const Document&) = default;
};

// ---------------------------------------------------------------------------
// Texts

inline constexpr std::string_view kHypothesis = "Hüpotees";
inline constexpr std::string_view kQuestions = "Täpsustavad küsimused";
inline constexpr std::string_view kScenarios = "Stsenaariumid";
inline constexpr std::string_view kParties = "Osapooled";
inline constexpr std::string_view kRisks = "Riskid";

// Put before the notice in the notice's line.
inline constexpr std::string_view kNoticeMark = "ℹ ";

// The last row under the scenario lines.
inline constexpr std::string_view kScenarioNote =
    "Arvud arvutab deterministlik mudel; eeldusi saad muuta veebirakenduses.";

// Said under the scenario heading when an analysis that should have a
// projection has none and does not say why.
inline constexpr std::string_view kNoProjection = "Kvantitatiivset hinnangut pole koostatud.";

// ---------------------------------------------------------------------------
// Building and lines

// The analysis's sections in order: the hypothesis (always, its non-empty
// fields in the fixed field order under their titles), the clarifying
// questions numbered from one, the scenarios (one line per projected
// scenario and kScenarioNote; without a projection, when the analysis says
// why (ResultErr) or has an indicator or scenarios, the reason or
// kNoProjection), the parties that are not removed with their kind's title,
// the risks with their severity. The questions, parties and risks sections
// appear when the analysis has any entries.
Document Build(const core::analysis::Analysis& a);

// A section's heading: "1. Hüpotees".
std::string Heading(const Section& s);

// A row's text as one plain line, by its kind; a scenario row is
// "Baas — 2030: 1 234 567 (vahemik 1 200–1 400)" and, when DiffPct is not
// zero, " · +0.4% vs baas" after it.
std::string Line(const Row& r);

// The document as plain lines: the title, kNoticeMark and the notice when it
// is not empty, then each section's heading and its rows' lines.
std::vector<std::string> Lines(const Document& d);

// ---------------------------------------------------------------------------
// Numbers

// A number of a text for people: rounded half to even, no fraction, negative
// values with "-" and ungrouped, others grouped by three with spaces
// (1234567 → "1 234 567", -0.4 → "-0").
std::string Num(double x);

// A change given as a fraction, in percent with a sign and one decimal
// ("%+.1f%%" of fraction × 100): 0.0004 → "+0.0%", -0.123 → "-12.3%".
std::string Percent(double fraction);

}  // namespace report
