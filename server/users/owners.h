// Who may change which analysis when the service has users (--users): every
// signed-in user reads every analysis; the owner, the editors the owner names
// and the administrators write; only the owner and the administrators delete
// an analysis or change its editors. Without users (loopback, one shared
// token) there is one user, who may do everything.
//
//   server::Allowed(access, "bob", /*admin=*/false, server::Right::kDelete);             // the rule alone
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "server/store/store.h"

namespace server {

// What a request does to an analysis.
enum class Right {
  kWrite,    // answer, edit, restore
  kDelete,   // remove with every state
  kEditors,  // name the editors
};

// The detail of every refusal of the owner rule (status 403).
inline constexpr std::string_view kNoRight = "Sul ei ole selle analüüsi muutmise õigust.";

// Most editors one analysis can have.
inline constexpr size_t kMaxEditors = 100;

// The owner rule: true when user (an administrator when admin) may do right to
// the analysis whose owner and editors are access. An empty user may do
// nothing; an analysis without an owner (the samples) is changed by
// administrators, and by the editors they name.
bool Allowed(const Access& access, std::string_view user, bool admin, Right right);

// A PATCH body that names editors: {"editors": ["bob", …]} and nothing else.
struct EditorsRequest {
  bool present = false;            // the body is an object with the key "editors"
  std::vector<std::string> names;  // as given
  std::string error;               // an Estonian reason when present but unusable
};

// Reads body as an editors request; present is false for a body without the
// key "editors" (or not a JSON object at all), which is then another patch.
EditorsRequest ReadEditors(std::string_view body);

// The editors of an analysis as the API replies with them.
struct EditorsReply {
  std::string Owner;
  std::vector<std::string> Editors;
};
constexpr auto JsonFields(const EditorsReply*) {
  namespace json = core::base::json;
  return std::tuple{json::F("owner", &EditorsReply::Owner), json::F("editors", &EditorsReply::Editors)};
}

}  // namespace server
