#include "server/service/editors.h"

#include <algorithm>

#include "core/base/text.h"
#include "server/users/users.h"

namespace server {
namespace {

Outcome refusedWith(int status, std::string detail) {
  Outcome out;
  out.status = status;
  out.detail = std::move(detail);
  return out;
}

// The user called name in the current list, and whether the list could be read.
struct Known {
  std::optional<User> user;
  bool unreadable = false;
};

Known known(Service& s, std::string_view name) {
  Known k;
  auto users = UsersNow(*s.users, s.steady_seconds());
  if (!users) {
    k.unreadable = true;
    return k;
  }
  for (const User& u : *users)
    if (u.Name == name) k.user = u;
  return k;
}

}  // namespace

std::optional<Outcome> Refusal(Service& s, std::string_view id, std::string_view actor, Right right) {
  if (!s.users) return std::nullopt;
  // A user who cannot be looked up now (the file unreadable, or removed since
  // the request was let in) is refused: the rule fails closed.
  Known me = known(s, actor);
  auto access = s.store->AccessOf(id);
  if (!access.ok()) {
    StoreFailure f = StoreFailed(*s.store, access.error().message);
    return refusedWith(f.status, f.status == 503 ? f.detail : access.error().message);
  }
  if (!access->has_value()) return refusedWith(404, "Sellise tunnusega analüüsi ei ole.");
  if (!me.user || !Allowed(**access, me.user->Name, me.user->Admin, right)) {
    return refusedWith(403, std::string(kNoRight));
  }
  return std::nullopt;
}

EditorsOutcome SetEditors(Service& s, std::string_view id, std::string_view actor,
                          const std::vector<std::string>& names) {
  EditorsOutcome out;
  auto refuse = [&](int status, std::string detail) {
    out.status = status;
    out.detail = std::move(detail);
    return out;
  };
  if (!s.users) {
    return refuse(400, "Toimetajaid saab määrata ainult kasutajatega teenuses (kaalukoda-server --users).");
  }
  if (names.size() > kMaxEditors) return refuse(400, "Toimetajaid saab olla kuni " + std::to_string(kMaxEditors) + ".");
  if (auto no = Refusal(s, id, actor, Right::kEditors)) return refuse(no->status, no->detail);
  auto users = UsersNow(*s.users, s.steady_seconds());
  if (!users) return refuse(403, std::string(kNoRight));
  auto access = s.store->AccessOf(id);
  if (!access.ok()) {
    StoreFailure f = StoreFailed(*s.store, access.error().message);
    return refuse(f.status, f.status == 503 ? f.detail : access.error().message);
  }
  if (!access->has_value()) return refuse(404, "Sellise tunnusega analüüsi ei ole.");
  std::vector<std::string> editors;
  for (const std::string& name : names) {
    const std::string shown = core::base::text::Sanitize(name.substr(0, 100));
    if (auto bad = CheckUserName(name); !bad.ok()) {
      return refuse(400, "Toimetaja „" + shown + "“ nimi ei sobi: " + bad.error().message + ".");
    }
    const bool exists = std::any_of(users->begin(), users->end(), [&](const User& u) { return u.Name == name; });
    if (!exists) return refuse(400, "Kasutajat „" + shown + "“ ei ole: toimetaja peab olema teenuse kasutaja.");
    if (name != (*access)->Owner) editors.push_back(name);
  }
  std::sort(editors.begin(), editors.end());
  editors.erase(std::unique(editors.begin(), editors.end()), editors.end());
  auto set = s.store->SetEditors(id, editors);
  if (!set.ok()) {
    StoreFailure f = StoreFailed(*s.store, set.error().message);
    return refuse(f.status, f.status == 503 ? f.detail : set.error().message);
  }
  if (!*set) return refuse(404, "Sellise tunnusega analüüsi ei ole.");
  out.access = Access{(*access)->Owner, std::move(editors)};
  return out;
}

}  // namespace server
