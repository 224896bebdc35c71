// The workspace's pages as plain functions from records to HTML: each returns
// a whole document (lang="et", well-formed as XML too, no inline script or
// style) and reads nothing but its arguments, so tests and benchmarks call
// them without a service or a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/store/store.h"
#include "server/service/workspace.h"

namespace server::web {

// The pages of an analysis, in the order of their tabs.
enum class Tab { kHypothesis, kScenarios, kImpacts, kHistory, kExport };

// The address of an analysis's page: "/analuus/" + the escaped id + "/hupotees".
std::string PageAddress(std::string_view id, Tab tab);

// One scenario's central value at the horizon before and after a write.
struct FigureChange {
  std::string Name;
  std::optional<double> Before, After;
};

// What the write that saved state Number changed.
struct Change {
  std::int64_t Number = 0;
  std::string Text;  // the saved state's change ("Vastus küsimusele q2")
  std::vector<FigureChange> Figures;
};

// Who may change an analysis, as the history page shows it (a service with
// users only): the owner, the editors, and whether the signed-in user may
// change the editors (the owner or an administrator).
struct Sharing {
  std::string Owner;
  std::vector<std::string> Editors;
  bool CanChange = false;
};

// What a page of an analysis shows besides the analysis.
struct Context {
  std::string Csrf;              // the session's form token, in every form
  std::string User;              // the signed-in user, shown in the header with a sign-out form (empty: none)
  std::int64_t Version = 0;      // the current state's number, sent back with each write (0: none)
  std::string Error;             // the Estonian message of a refused write
  std::string ErrorFor;          // the form it belongs to: a question id, "eeldused", "taasta"
  std::string Typed;             // what that form held, shown again
  std::optional<web::Change> Change;  // after a write: what it changed
  std::optional<web::Sharing> Sharing;  // the history page's owner and editors (users only)
};

// The home page: the idea form (with Error beside it and Idea kept), the
// analyses whose titles hold Query (case-insensitive), each linking to its
// hypothesis page.
struct Home {
  std::string Csrf;
  std::string User;  // the signed-in user, as in Context
  std::vector<core::store::Summary> List;
  std::string Query, Idea, Error;
  core::source::Meta Population;  // the population new analyses are built on
};

// True when title holds query (trimmed) ignoring letter case; an empty query matches all.
bool TitleMatches(std::string_view title, std::string_view query);

std::string HomePage(const Home& h);
std::string HypothesisPage(const core::analysis::Analysis& a, const Context& c);
std::string ScenariosPage(const core::analysis::Analysis& a, const Context& c);
std::string ImpactsPage(const core::analysis::Analysis& a, const Context& c);
// Where the history page's states sit among all of them: the "enne" of the
// next older page (0: none), and whether there is a newer page and its
// "enne" (0: the first page, the newest states).
struct HistoryPages {
  std::int64_t Older = 0;
  bool HasNewer = false;
  std::int64_t Newer = 0;
};
std::string HistoryPage(const core::analysis::Analysis& a, const std::vector<Version>& versions, const Context& c,
                        const HistoryPages& pages = {});
std::string ExportPage(const core::analysis::Analysis& a, const Context& c);

// The page for an address or analysis that does not exist, with a way back.
std::string NotFoundPage();

// A page that says why a request was refused (403, 500, …), with a way back.
std::string ProblemPage(std::string_view title, std::string_view detail);

// The sign-in page: one field for the service's access key.
std::string SignInPage(std::string_view csrf, std::string_view error);

// How an assumption's values are shown in the form: × 100 when its unit is a
// percentage ("%", "% aastas"), as stored otherwise.
double UnitScale(std::string_view unit);

// A number as the form shows it: at most 10 significant digits, so that
// 0.19999999999999998 reads 0.2 ("1e-05" for very small values).
std::string FormNumber(double x);

// The static files' addresses (with their version, so they can be kept long).
std::string StyleAddress();
std::string IconAddress();

}  // namespace server::web
