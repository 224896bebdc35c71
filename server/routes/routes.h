// The service's routes: one table of the paths it answers, read by the JSON
// API (server/api) to dispatch, by the workspace (server/web) and by the
// metrics (server/ops), which count requests under these templates.
//
//   server::RouteMatch m = server::MatchRoute("/v1/analyses/a-1/versions/3");
//   // m.route == server::Route::kVersion, m.id == "a-1", m.n == "3"
//   std::string_view t = server::RouteOf("/v1/analyses/a-1");  // "/v1/analyses/{id}"
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace server {

// Every route, in the order of kRoutes; kOther for every path that names none.
enum class Route : size_t {
  kAnalyses,           // /v1/analyses
  kAnalysis,           // /v1/analyses/{id}
  kAnswers,            // /v1/analyses/{id}/answers
  kRestore,            // /v1/analyses/{id}/restore
  kVersions,           // /v1/analyses/{id}/versions
  kVersion,            // /v1/analyses/{id}/versions/{n}
  kHome,               // /
  kIdea,               // /analuus
  kPage,               // /analuus/{id}
  kHypothesis,         // /analuus/{id}/hupotees
  kScenarios,          // /analuus/{id}/stsenaariumid
  kImpacts,            // /analuus/{id}/mojud
  kHistory,            // /analuus/{id}/ajalugu
  kExport,             // /analuus/{id}/eksport
  kExportHtml,         // /analuus/{id}/eksport/analuus.html
  kExportMarkdown,     // /analuus/{id}/eksport/analuus.md
  kExportCsv,          // /analuus/{id}/eksport/analuus.csv
  kExportXlsx,         // /analuus/{id}/eksport/analuus.xlsx
  kExportJson,         // /analuus/{id}/eksport/analuus.json
  kAnswer,             // /analuus/{id}/vastus
  kAssumption,         // /analuus/{id}/eeldus
  kAssumptions,        // /analuus/{id}/eeldused
  kRestorePage,        // /analuus/{id}/taasta
  kEditors,            // /analuus/{id}/toimetajad
  kSignIn,             // /sisene
  kStatic,             // /static/{file}
  kHealthz,            // /healthz
  kReadyz,             // /readyz
  kMetrics,            // /metrics
  kOther,              // other
};

// The route templates that requests are counted under, indexed by Route;
// "other" for every path that names none of them.
inline constexpr std::array<std::string_view, 30> kRoutes = {
    "/v1/analyses",
    "/v1/analyses/{id}",
    "/v1/analyses/{id}/answers",
    "/v1/analyses/{id}/restore",
    "/v1/analyses/{id}/versions",
    "/v1/analyses/{id}/versions/{n}",
    "/",
    "/analuus",
    "/analuus/{id}",
    "/analuus/{id}/hupotees",
    "/analuus/{id}/stsenaariumid",
    "/analuus/{id}/mojud",
    "/analuus/{id}/ajalugu",
    "/analuus/{id}/eksport",
    "/analuus/{id}/eksport/analuus.html",
    "/analuus/{id}/eksport/analuus.md",
    "/analuus/{id}/eksport/analuus.csv",
    "/analuus/{id}/eksport/analuus.xlsx",
    "/analuus/{id}/eksport/analuus.json",
    "/analuus/{id}/vastus",
    "/analuus/{id}/eeldus",
    "/analuus/{id}/eeldused",
    "/analuus/{id}/taasta",
    "/analuus/{id}/toimetajad",
    "/sisene",
    "/static/{file}",
    "/healthz",
    "/readyz",
    "/metrics",
    "other",
};
static_assert(kRoutes.size() == static_cast<size_t>(Route::kOther) + 1);

// The JSON API's collection and the prefix of its items.
inline constexpr std::string_view kApiCollection = "/v1/analyses";
inline constexpr std::string_view kApiItemPrefix = "/v1/analyses/";
// The workspace's analysis pages, its sign-in page and its static files.
inline constexpr std::string_view kPagePrefix = "/analuus/";
inline constexpr std::string_view kSignInPath = "/sisene";
inline constexpr std::string_view kStaticPrefix = "/static/";

// The route a path (percent-decoded, without the query) falls under, and the
// parts its template names: id for {id} (without the route's suffix, as given;
// empty where the template has none) and n for {n}.
struct RouteMatch {
  Route route = Route::kOther;
  std::string_view id, n;
};
RouteMatch MatchRoute(std::string_view path);

// The route of kApiItemPrefix + rest, as the API's item requests read it:
// kAnalysis, kAnswers, kRestore, kVersions or kVersion.
RouteMatch MatchApiItem(std::string_view rest);

// The index in kRoutes of the template that path falls under.
inline size_t RouteIndex(std::string_view path) { return static_cast<size_t>(MatchRoute(path).route); }

// The template itself: kRoutes[RouteIndex(path)].
inline std::string_view RouteOf(std::string_view path) { return kRoutes[RouteIndex(path)]; }

}  // namespace server
