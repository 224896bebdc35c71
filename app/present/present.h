// What the desktop program's two screens show and decide, without any GUI
// toolkit: every text, row, format and decision of the home screen and the
// analysis view, as data. The widget layer (app/ui) only draws these rows and
// routes taps, and makes the service calls whose results the rows show; the
// view's labels are the analysis's sections (report/sections), which the
// command-line tool prints too.
//
//   auto rows = app::present::ViewRows(analysis, ui.web);
//   for (const Row& r : rows) draw(r);   // label, button or separator
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/store/store.h"
#include "report/chart/chart.h"
#include "report/document/document.h"

namespace app::present {

// ---------------------------------------------------------------------------
// Rows

enum class Kind {
  kLabel,      // a text
  kButton,     // a button that routes a tap to its Action
  kSeparator,  // a horizontal line
  kEntry,      // the multi-line idea entry (Text is its placeholder)
  kListBox,    // the home screen's list box (Text is its first, plain label)
  kSearch,     // the one-line search field over the list (Text is its placeholder)
  kChart,      // the projection chart (Text is its title, Detail its description)
};

// What a tap on a button does.
enum class Action {
  kNone,
  kSubmit,   // check the entry and create an analysis from it
  kOpen,     // fetch the analysis whose id is in Target and show it
  kOpenURL,  // open Target in the system browser
  kBack,     // build a fresh home screen
  kRetry,    // load the list again into the list box
  kExport,   // ask where to save the analysis and in which format, and save it
  kPrint,    // ask how to print the analysis, and print it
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
  std::string Name;              // the row's role on its screen ("entry", "counter", "submit", "status",
                                 // "search", "list", "retry", "result_error", "chart", "export", "print"), or empty
  std::string Detail;            // kOpen: the entry's date ("16.12.2026"); kChart: the chart's description; or empty
  friend bool operator==(const Row&, const Row&) = default;
};

// ---------------------------------------------------------------------------
// Home screen

inline constexpr std::string_view kTooShort = core::analysis::kIdeaTooShort;
inline constexpr std::string_view kWorking = "Analüüsin… (keelemudel ja Statistikaameti andmed, kuni minut)";
inline constexpr std::string_view kLoading = "Laadin analüüse…";
inline constexpr std::string_view kNoAnalyses = "Analüüse veel pole.";
inline constexpr std::string_view kSeededPrefix = "Näidis · ";
inline constexpr std::string_view kRetry = "Proovi uuesti";
inline constexpr std::string_view kSearchPlaceholder = "Otsi pealkirja järgi";
inline constexpr std::string_view kNoMatches = "Otsingule vastavaid analüüse pole.";

// The home screen's rows, top to bottom; web is the web workspace address.
std::vector<Row> HomeRows(std::string_view web);

// The outcome of a tap on the submit button.
struct Submission {
  bool Send = false;   // true: disable the button and create an analysis from Idea
  std::string Idea;    // the entry's text with outer Unicode white space removed
  std::string Status;  // the status line's new text
};

// Checks the entry's text: fewer than 15 code points after trimming, or more
// than core::analysis::kMaxIdeaChars, keeps the button enabled, sends nothing and says so;
// otherwise the trimmed text goes out.
Submission Submit(std::string_view entry);

// The counter under the idea entry.
struct Counter {
  std::string Text;   // "1 985 tähemärki jäänud", "1 tähemärk jäänud", "13 tähemärki üle piiri"
  bool Over = false;  // the idea is longer than the service takes
};

// How many characters of core::analysis::kMaxIdeaChars the entry's trimmed text leaves.
Counter IdeaCounter(std::string_view entry);

// The date of a list entry, "16.12.2026", of t shifted to offset_seconds east
// of UTC (the caller's local offset at that instant); empty for the zero time
// and for years outside 0000–9999.
std::string EntryDate(const core::base::Time& t, int offset_seconds);

// True when query, without outer white space, occurs in title ignoring case
// (Unicode simple case mapping, so "Õ" finds "õ" and "ŠOKO" finds "šokolaad");
// an empty query matches every title.
bool TitleMatches(std::string_view title, std::string_view query);

// The text of a list entry: its title, after "Näidis · " when it is a sample.
std::string EntryText(const core::store::Summary& s);

// A finished list load: the summaries, or the failure's text for the user.
struct ListLoad {
  std::vector<core::store::Summary> Entries;
  std::optional<std::string> Error;  // set when the load failed
};

// The list box's rows for a finished list load: after a failure a plain label
// with the error's text, wrapped so that it stays inside the window, and the
// button "Proovi uuesti" that loads the list again; "Analüüse veel pole." for
// an empty list; otherwise one leading-aligned button per summary that opens
// it, with its date (of UpdatedAt at offset_seconds east of UTC) as Detail.
std::vector<Row> ListRows(const ListLoad& loaded,
                          int (*offset_seconds)(const core::base::Time&) = nullptr);

// ---------------------------------------------------------------------------
// Analysis view

inline constexpr std::string_view kBack = "← Tagasi";
inline constexpr std::string_view kOpenWorkspace = "Ava täielik tööala veebis";
inline constexpr std::string_view kExport = "Ekspordi…";
inline constexpr std::string_view kPrint = "Prindi…";
// The titles of the save and print dialogs, and the error when printing fails.
inline constexpr std::string_view kExportTitle = "Ekspordi analüüs";
inline constexpr std::string_view kPrintTitle = "Prindi analüüs";
inline constexpr std::string_view kPrintFailed = "Viga: analüüsi ei saanud printida.";

// Every row of the analysis view, top to bottom: the back button, the
// analysis's lines as report::Lines gives them (the title and the section
// headings bold, the other lines wrapped; the reason a projection is missing
// named "result_error"), after the scenario section the projection chart
// (named "chart"; none without a projection), the buttons "Ekspordi…" and
// "Prindi…" (named "export" and "print"), the separator and the button that
// opens the analysis in the web workspace at web.
std::vector<Row> ViewRows(const core::analysis::Analysis& a, std::string_view web);

// The projection chart the view shows, or nothing when the analysis has no projection.
std::optional<report::chart::ProjectionChart> ViewChart(const core::analysis::Analysis& a);

// The chart laid out again for a narrower drawing, width units wide (at least
// kNarrowestChart), with its texts at their own sizes: the heading and the
// legend's names wrapped anew, the plot as wide as the width leaves beside
// the y axis's labels, every shape moved with it, and only as many x labels as
// fit side by side. A width at or above the chart's own gives it unchanged.
inline constexpr double kNarrowestChart = 240;
report::chart::ProjectionChart FitChart(const report::chart::ProjectionChart& c, double width);

// ---------------------------------------------------------------------------
// Export

// A format the view exports to, with its name filter in the save dialog.
struct ExportFilter {
  std::string_view Text;  // "HTML-dokument (*.html)"
  report::document::Format Format;
};

// The save dialog's filters, the first the default.
inline constexpr ExportFilter kExportFilters[] = {
    {"HTML-dokument (*.html)", report::document::Format::kHtml},
    {"Markdown (*.md)", report::document::Format::kMarkdown},
    {"CSV-tabel (*.csv)", report::document::Format::kCsv},
    {"Exceli töövihik (*.xlsx)", report::document::Format::kXlsx},
};

// The file name the save dialog suggests: the title in lower case with the
// Estonian letters as their Latin base letters (õ, ä, ö → o, a, o; ü → u;
// š → s; ž → z), every other run of characters that are not ASCII letters or
// digits as one "-", at most 60 characters, "analuus" when nothing is left;
// then ".html".
std::string ExportFileName(std::string_view title);

// The file name in the save dialog after the user chose filter: a name ending
// in one of the formats' extensions gets the filter's instead (so that the
// suggested "analuus.html" becomes "analuus.csv"); other names are unchanged.
std::string ExportNameForFilter(std::string_view name, std::string_view filter);

// Where and how an export is saved.
struct ExportTarget {
  std::string Path;
  report::document::Format Format = report::document::Format::kHtml;
  friend bool operator==(const ExportTarget&, const ExportTarget&) = default;
};

// The file and format for the save dialog's answer: nothing for an empty path
// (the dialog was cancelled). A file name ending in one of the formats'
// extensions (.html, .htm, .md, .markdown, .csv, .xlsx, any case) is saved as
// it is, in that format, whatever the filter; otherwise the filter's format
// (HTML for a filter not in kExportFilters) and its extension is added.
std::optional<ExportTarget> ExportTo(std::string_view path, std::string_view filter);

// Saves the analysis at the target through report::document::Save: the
// status line after success ("Salvestatud: analuus.html"), or an error whose
// message is the error dialog's text ("Viga: faili „…“ ei saa salvestada (…)").
[[nodiscard]] core::base::Result<std::string> Export(const core::analysis::Analysis& a, const ExportTarget& target);

// The view's labels in order, without its buttons and separator.
std::vector<std::string> Labels(const std::vector<Row>& rows);

// The analysis's page in the web workspace: web + "/analuus/" + the id as one
// escaped path segment + "/hupotees".
std::string AnalysisURL(std::string_view web, std::string_view id);

// ---------------------------------------------------------------------------
// Drawing texts on screen

// The text as a screen draws it: every space between digit groups ("1 234",
// "14 473") becomes a no-break space (U+00A0), so a number never breaks across
// lines. The rows keep their plain spaces (the command-line report prints them).
std::string KeepNumbersWhole(std::string_view text);

// The text with a break opportunity (U+200B, zero width) after every
// character of each run of more than longest non-space characters, so that a
// long address or word wraps inside a narrow label. Shorter words are unchanged.
std::string BreakLongWords(std::string_view text, size_t longest = 24);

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
