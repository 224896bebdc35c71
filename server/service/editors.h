// The owner rule (server/users/owners.h) applied to the service's analyses:
// the refusals of writes and the editors of an analysis.
//
//   if (auto no = server::Refusal(service, id, actor, server::Right::kWrite)) return *no;  // 403, 404, 503 …
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/service/service.h"
#include "server/service/outcome.h"
#include "server/users/owners.h"

namespace server {

// Nothing when actor may do right to analysis id; otherwise the refusal: 403
// with kNoRight, 404 when there is no such analysis, 503 while the users file
// cannot be read, 500 (503) when the store fails. Always nothing without users.
std::optional<Outcome> Refusal(Service& s, std::string_view id, std::string_view actor, Right right);

// Makes names (each a current user's, at most kMaxEditors; kept sorted and
// once each, the owner left out) the editors of analysis id, as actor (who
// must be its owner or an administrator). The result: 200 with the owner and
// editors as stored, or a refusal (400 for a name that is no current user, a
// service without users; 403; 404; 500/503). Saves no state of the analysis.
struct EditorsOutcome {
  int status = 200;
  std::string detail;
  Access access;
};
EditorsOutcome SetEditors(Service& s, std::string_view id, std::string_view actor,
                          const std::vector<std::string>& names);

}  // namespace server
