/*
 * Maps a decoded path onto a Route by trying, in order, the API collection, API items, workspace
 * pages, static files and a few exact paths; anything else is kOther. Sub-routes are found by
 * their last path segment, so an {id} may itself contain slashes.
 */
#include "server/routes/routes.h"

#include <string>

namespace server {
namespace {

// A template missing from kRoutes yields kOther.
Route routeNamed(std::string_view name) {
  for (size_t i = 0; i < kRoutes.size(); ++i)
    if (kRoutes[i] == name) return static_cast<Route>(i);
  return Route::kOther;
}

// The route of "/analuus/" + rest, as the workspace reads it.
RouteMatch workspaceItem(std::string_view rest) {
  constexpr std::string_view kExport = "/eksport/analuus.";
  // Exports are tried first, so "a-1/eksport/analuus.xlsx" gives id "a-1" rather than a page named
  // analuus.xlsx; an unknown extension gives kOther.
  if (size_t at = rest.rfind(kExport); at != std::string_view::npos) {
    std::string_view ext = rest.substr(at + kExport.size());
    for (std::string_view known : {"html", "md", "csv", "xlsx", "json"}) {
      if (ext == known) return {routeNamed("/analuus/{id}/eksport/analuus." + std::string(known)), rest.substr(0, at), {}};
    }
    return {};
  }
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return {Route::kPage, rest, {}};
  std::string_view page = rest.substr(slash + 1);
  // A trailing slash, as in "a-1/", still names the page, with id "a-1".
  if (page.empty()) return {Route::kPage, rest.substr(0, slash), {}};
  for (std::string_view known :
       {"hupotees", "stsenaariumid", "mojud", "ajalugu", "eksport", "vastus", "eeldus", "eeldused", "taasta",
        "toimetajad"}) {
    if (page == known) return {routeNamed("/analuus/{id}/" + std::string(known)), rest.substr(0, slash), {}};
  }
  return {};
}

}  // namespace

RouteMatch MatchApiItem(std::string_view rest) {
  // rest must be longer than tail, so a bare "/answers" yields an empty id and is not matched.
  auto suffix = [&](std::string_view tail) {
    return rest.size() > tail.size() && rest.ends_with(tail) ? rest.substr(0, rest.size() - tail.size())
                                                             : std::string_view();
  };
  if (auto id = suffix("/answers"); !id.empty()) return {Route::kAnswers, id, {}};
  if (auto id = suffix("/restore"); !id.empty()) return {Route::kRestore, id, {}};
  if (auto id = suffix("/versions"); !id.empty()) return {Route::kVersions, id, {}};
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    std::string_view head = rest.substr(0, slash), number = rest.substr(slash + 1);
    // 9 is the length of "/versions". "a-1/versions/12" gives id "a-1" and n "12", while a
    // non-digit last segment falls through to kAnalysis.
    if (head.size() > 9 && head.ends_with("/versions") && !number.empty() &&
        number.find_first_not_of("0123456789") == std::string_view::npos) {
      return {Route::kVersion, head.substr(0, head.size() - 9), number};
    }
  }
  // Anything else, including an empty rest, names the analysis itself.
  return {Route::kAnalysis, rest, {}};
}

RouteMatch MatchRoute(std::string_view path) {
  if (path == kApiCollection) return {Route::kAnalyses, {}, {}};
  if (path.starts_with(kApiItemPrefix)) return MatchApiItem(path.substr(kApiItemPrefix.size()));
  if (path.starts_with(kPagePrefix)) return workspaceItem(path.substr(kPagePrefix.size()));
  if (path.starts_with(kStaticPrefix)) return {Route::kStatic, {}, {}};
  for (std::string_view exact : {"/", "/analuus", "/sisene", "/healthz", "/readyz", "/metrics"}) {
    if (path == exact) return {routeNamed(exact), {}, {}};
  }
  return {};
}

}  // namespace server
