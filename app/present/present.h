// What the desktop program's two screens show and decide, without any GUI
// toolkit: every text, row, format and decision of the home screen and the
// analysis view, as data. The widget layer (app/ui) only draws these rows and
// routes taps; the command-line tool prints the view's labels from the same rows.
//
//   auto rows = app::present::ViewRows(analysis, ui.web);
//   for (const Row& r : rows) draw(r);   // label, button or separator
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/store/store.h"

namespace app::present {

// ---------------------------------------------------------------------------
// Rows

enum class Kind {
  kLabel,      // a text
  kButton,     // a button that routes a tap to its Action
  kSeparator,  // a horizontal line
  kEntry,      // the multi-line idea entry (Text is its placeholder)
  kListBox,    // the home screen's list box (Text is its first, plain label)
};

// What a tap on a button does.
enum class Action {
  kNone,
  kSubmit,   // check the entry and create an analysis from it
  kOpen,     // fetch the analysis whose id is in Target and show it
  kOpenURL,  // open Target in the system browser
  kBack,     // build a fresh home screen
};

enum class Align { kLeading, kCenter };

// One item of a screen's vertical box, top to bottom.
struct Row {
  present::Kind Kind = Kind::kLabel;
  std::string Text;
  bool Bold = false;
  bool Wrap = false;             // wraps at word boundaries; never for bold labels
  present::Align Align = Align::kLeading;
  bool High = false;             // a high-importance button (primary colour)
  present::Action Action = Action::kNone;
  std::string Target;            // kOpen: the analysis id; kOpenURL: the address
  int MinRows = 0;               // kEntry: rows visible at least
  std::string Name;              // the row's role on its screen ("entry", "submit", "status", "list"), or empty
  friend bool operator==(const Row&, const Row&) = default;
};

// ---------------------------------------------------------------------------
// Home screen

inline constexpr std::string_view kTooShort = core::analysis::kIdeaTooShort;
inline constexpr std::string_view kWorking = "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)";
inline constexpr std::string_view kLoading = "Laadin analüüse…";
inline constexpr std::string_view kNoAnalyses = "Analüüse veel pole.";
inline constexpr std::string_view kSeededPrefix = "Näidis · ";

// The home screen's rows, top to bottom; web is the web workspace address.
std::vector<Row> HomeRows(std::string_view web);

// The outcome of a tap on the submit button.
struct Submission {
  bool Send = false;   // true: disable the button and create an analysis from Idea
  std::string Idea;    // the entry's text with outer Unicode white space removed
  std::string Status;  // the status line's new text
};

// Checks the entry's text: fewer than 15 code points after trimming keeps the
// button enabled, sends nothing and says so; otherwise the trimmed text goes out.
Submission Submit(std::string_view entry);

// The text of a list entry: its title, after "Näidis · " when it is a sample.
std::string EntryText(const core::store::Summary& s);

// The list box's rows for a finished list load: one plain, unwrapped label
// with the error's text, "Analüüse veel pole." for an empty list, otherwise
// one leading-aligned button per summary that opens it.
std::vector<Row> ListRows(const client::Fetched<std::vector<core::store::Summary>>& loaded);

// ---------------------------------------------------------------------------
// Analysis view

inline constexpr std::string_view kBack = "← Tagasi";
inline constexpr std::string_view kOpenWorkspace = "Ava täielik tööala veebis";

// Every row of the analysis view, top to bottom: the back button, the title,
// the notice, the numbered sections that have content, the separator and the
// button that opens the analysis in the web workspace at web.
std::vector<Row> ViewRows(const core::analysis::Analysis& a, std::string_view web);

// The view's labels in order, without its buttons and separator.
std::vector<std::string> Labels(const std::vector<Row>& rows);

// A number of the scenario lines: rounded half to even, no fraction, negative
// values with "-" and ungrouped, others grouped by three with spaces
// (1234567 → "1 234 567", -0.4 → "-0").
std::string num(double x);

// The analysis's page in the web workspace: web + "/analuus/" + the id as one
// escaped path segment + "/hupotees".
std::string AnalysisURL(std::string_view web, std::string_view id);

// ---------------------------------------------------------------------------
// Configuration

// The web workspace address for a service base address: the first
// "://<label>.api." becomes "://<label>."; without it the base without
// trailing "/"; for an empty base the default web address.
std::string webFor(std::string_view base);

// The service base address: the environment's value when not empty, else the
// stored preference when the store holds text under the key (empty included),
// else fallback.
std::string ResolveBase(std::string_view env, const std::optional<std::string>& stored, std::string_view fallback);

// The base address as the client uses it: every trailing "/" removed.
std::string ClientBase(std::string_view base);

}  // namespace app::present
