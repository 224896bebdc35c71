// The input guard: what it found in a user's text.
#pragma once

#include <string>
#include <tuple>

#include "core/base/json.h"

namespace core::guard {

// One hit of the input guard.
struct Finding {
  std::string Kind;     // Estonian name of the guard pattern that matched
  std::string Excerpt;  // the matched passage
  friend bool operator==(const Finding&, const Finding&) = default;
};

constexpr auto JsonFields(const Finding*) {
  namespace json = base::json;
  return std::tuple{json::F("kind", &Finding::Kind), json::F("excerpt", &Finding::Excerpt)};
}

}  // namespace core::guard
