// The list entry of the analysis list.
#pragma once

#include <string>
#include <tuple>

#include "core/base/json.h"
#include "core/base/time.h"

namespace core::store {

// One entry of the analysis list.
struct Summary {
  std::string ID, Title;
  bool Seeded = false;
  base::Time UpdatedAt;
  friend bool operator==(const Summary&, const Summary&) = default;
};

constexpr auto JsonFields(const Summary*) {
  namespace json = base::json;
  return std::tuple{json::F("id", &Summary::ID), json::F("title", &Summary::Title),
                    json::F("seeded", &Summary::Seeded), json::F("updated_at", &Summary::UpdatedAt)};
}

}  // namespace core::store
