// Risks: reasons why the hypothesis may be wrong or the change may fail.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/named.h"
#include "core/provenance/provenance.h"

namespace core::risk {

// Risk type ("andmelunk", "rakendusrisk", …); any text is carried unchanged.
using Type = base::Named<struct TypeTag>;

// The ten risk types, in order; Valid searches this list.
const std::vector<Type>& Types();
// Estonian title; the value itself when unknown.
std::string Title(const Type& t);
// True exactly when the value is one of Types().
bool Valid(const Type& t);

// One risk.
struct Item {
  risk::Type Type;
  std::string Text;
  std::string Severity;  // "kõrge", "keskmine" or "madal"
  provenance::Label Label;
  friend bool operator==(const Item&, const Item&) = default;
};

constexpr auto JsonFields(const Item*) {
  namespace json = base::json;
  return std::tuple{json::F("type", &Item::Type), json::F("text", &Item::Text),
                    json::F("severity", &Item::Severity), json::F("label", &Item::Label)};
}

}  // namespace core::risk
