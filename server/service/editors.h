// The owner rule (server/users/owners.h) applied to the service's analyses:
// the refusals of writes and the editors of an analysis.
//
//   if (auto ok = server::Refusal(service, id, actor, server::Right::kWrite); !ok.ok()) return ok.error();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "server/service/service.h"
#include "server/users/owners.h"

namespace server {

// Success when actor may do right to analysis id; otherwise the refusal:
// refused with kNoRight (also while the users file cannot be read), not found
// when there is no such analysis, StoreError when the store fails. Always
// success without users.
[[nodiscard]] core::base::Result<void> Refusal(Service& s, std::string_view id, std::string_view actor, Right right);

// Makes names (each a current user's, at most kMaxEditors; kept sorted and
// once each, the owner left out) the editors of analysis id, as actor (who
// must be its owner or an administrator). The result: the owner and editors
// as stored, or a refusal (invalid for a name that is no current user and in
// a service without users; refused; not found; StoreError). Saves no state
// of the analysis.
[[nodiscard]] core::base::Result<Access> SetEditors(Service& s, std::string_view id, std::string_view actor,
                          const std::vector<std::string>& names);

}  // namespace server
