/*
 * Applies the owner rule to the service's analyses. Refusal looks the actor up in the current
 * users list, reads the analysis's access record from the store and asks Allowed about the right.
 * SetEditors must first pass that check for Right::kEditors, then checks every requested name
 * against the users list before storing the editors. A service without users allows every Refusal
 * and refuses every SetEditors.
 */
#include "server/service/editors.h"

#include <algorithm>

#include "core/base/text.h"
#include "server/users/users.h"

namespace server {
namespace {

// The user called name in the current list, and whether the list could be read.
struct Known {
  // Set from the last entry whose Name equals the name; stays empty when none does.
  std::optional<User> user;
  bool unreadable = false;
};

Known known(Service& s, std::string_view name) {
  Known k;
  auto users = UsersNow(*s.users, s.steady_seconds());
  // An unreadable list leaves user empty, and Refusal refuses every actor without a user.
  if (!users) {
    k.unreadable = true;
    return k;
  }
  for (const User& u : *users)
    if (u.Name == name) k.user = u;
  return k;
}

}  // namespace

core::base::Result<void> Refusal(Service& s, std::string_view id, std::string_view actor, Right right) {
  if (!s.users) return core::base::Ok();
  // A user who cannot be looked up now (the file unreadable, or removed since
  // the request was let in) is refused: the rule fails closed.
  Known me = known(s, actor);
  // The analysis is read only after the actor, and a store failure or a missing analysis is
  // returned before the right is checked, so an unknown id gives not found to any actor.
  auto access = s.store->AccessOf(id);
  if (!access.ok()) return StoreError(*s.store, access.error());
  if (!access->has_value()) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  if (!me.user || !Allowed(**access, me.user->Name, me.user->Admin, right)) {
    return core::base::Refused(std::string(kNoRight));
  }
  return core::base::Ok();
}

core::base::Result<Access> SetEditors(Service& s, std::string_view id, std::string_view actor,
                                      const std::vector<std::string>& names) {
  using core::base::Invalid;
  if (!s.users) {
    return Invalid("Toimetajaid saab määrata ainult kasutajatega teenuses (kaalukoda-server --users).");
  }
  if (names.size() > kMaxEditors) return Invalid("Toimetajaid saab olla kuni " + std::to_string(kMaxEditors) + ".");
  if (auto ok = Refusal(s, id, actor, Right::kEditors); !ok.ok()) return ok.error();
  auto users = UsersNow(*s.users, s.steady_seconds());
  // Read again because the names are checked against it; an unreadable list refuses here as it
  // does in Refusal.
  if (!users) return core::base::Refused(std::string(kNoRight));
  // The owner is taken from this second read, and a requested name equal to it is left out of the
  // editors.
  auto access = s.store->AccessOf(id);
  if (!access.ok()) return StoreError(*s.store, access.error());
  if (!access->has_value()) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  std::vector<std::string> editors;
  for (const std::string& name : names) {
    // Messages quote at most the first 100 bytes, sanitized; CheckUserName and the lookup use the
    // whole name.
    const std::string shown = core::base::text::Sanitize(name.substr(0, 100));
    if (auto bad = CheckUserName(name); !bad.ok()) {
      return Invalid("Toimetaja „" + shown + "“ nimi ei sobi: " + bad.error().message + ".");
    }
    const bool exists = std::any_of(users->begin(), users->end(), [&](const User& u) { return u.Name == name; });
    if (!exists) return Invalid("Kasutajat „" + shown + "“ ei ole: toimetaja peab olema teenuse kasutaja.");
    if (name != (*access)->Owner) editors.push_back(name);
  }
  // Sorting and then unique drops repeats: names {"b", "a", "b"} are stored as {"a", "b"}.
  std::sort(editors.begin(), editors.end());
  editors.erase(std::unique(editors.begin(), editors.end()), editors.end());
  auto set = s.store->SetEditors(id, editors);
  if (!set.ok()) return StoreError(*s.store, set.error());
  // False from the store means the analysis was gone by the time of the write.
  if (!*set) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  return Access{(*access)->Owner, std::move(editors)};
}

}  // namespace server
