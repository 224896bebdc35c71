/*
 * Decides whether a user may do a Right to an analysis, and reads the PATCH body that names an
 * analysis's editors. Allowed checks in a fixed order: empty user, administrator, owner, and then
 * the editors list, which counts only for kWrite. ReadEditors walks the JSON object one key at a
 * time with json::Reader, collects the "editors" array and remembers whether any other key
 * appeared. It judges the body only after the whole object is read, and only when "editors" was
 * present, so any other body is returned untouched for the other patch readers.
 */
#include "server/users/owners.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "server/users/users.h"

namespace server {
namespace {

namespace json = core::base::json;

}  // namespace

bool Allowed(const Access& access, std::string_view user, bool admin, Right right) {
  if (user.empty()) return false;
  if (admin) return true;
  // An empty Owner never matches, so an analysis without an owner falls through to the editors
  // list.
  const bool owner = !access.Owner.empty() && access.Owner == user;
  if (owner) return true;
  // Editors get kWrite only; kDelete and kEditors end here for anyone who is neither owner nor
  // administrator.
  if (right != Right::kWrite) return false;
  return std::find(access.Editors.begin(), access.Editors.end(), user) != access.Editors.end();
}

EditorsRequest ReadEditors(std::string_view body) {
  EditorsRequest out;
  json::Reader r(body);
  r.SkipSpace();
  // A body that is not an object, or is the empty object {}, comes back with present false.
  if (!r.Open('{', "objekti") || r.AtClose('}')) return out;
  bool other = false, broken = false;
  for (bool more = true; more && !broken;) {
    std::string_view view;
    if (!r.Key(view)) {
      broken = true;
      break;
    }
    if (view == "editors") {
      out.present = true;
      r.SkipSpace();
      if (!r.Open('[', "massiivi")) {
        out.error = "„editors“ peab olema kasutajanimede loend, näiteks {\"editors\": [\"mari\"]}.";
        return out;
      }
      // If "editors" appears twice, the later list replaces the earlier one.
      out.names.clear();
      if (!r.AtClose(']')) {
        for (bool next = true; next;) {
          std::string name;
          r.SkipSpace();
          if (!r.String(name)) {
            out.error = "„editors“ peab olema kasutajanimede loend: iga nimi on tekst.";
            return out;
          }
          if (out.names.size() > kMaxEditors) {
            out.error = "Toimetajaid saab olla kuni " + std::to_string(kMaxEditors) + ".";
            return out;
          }
          out.names.push_back(std::move(name));
          if (!r.Next(']', next)) {
            broken = true;
            break;
          }
        }
      }
    } else {
      other = true;
      // The value of any other key is skipped, but the key is remembered so that mixing it with
      // "editors" can be refused below.
      if (!r.Skip()) broken = true;
    }
    if (!broken && !r.Next('}', more)) broken = true;
  }
  // Read errors are reported only once "editors" was seen; a malformed body without it is left to
  // the other patch readers.
  if (!out.present) return out;
  // AtEnd refuses trailing text after the closing brace.
  if (broken || !r.AtEnd()) {
    out.error = "Päringu sisu ei ole loetav: " + json::ToError(r.error()).message;
  } else if (other) {
    out.error = "Toimetajaid („editors“) muudetakse eraldi päringuga: selle kõrval ei tohi päringu sisus olla "
                "muid võtmeid.";
  }
  return out;
}

}  // namespace server
