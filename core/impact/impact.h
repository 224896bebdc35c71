// Expected impacts and their categories.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/named.h"
#include "core/provenance/provenance.h"

namespace core::impact {

// Impact category ("sotsiaalne", "majandus", …); any text is carried unchanged.
using Category = base::Named<struct CategoryTag>;

// The seven categories, in order; Valid searches this list.
const std::vector<Category>& Categories();
// Estonian title; the value itself when unknown.
std::string Title(const Category& c);
// True exactly when the value is one of Categories().
bool Valid(const Category& c);

// One expected impact.
struct Impact {
  std::string ID;
  impact::Category Category;
  std::string Title;
  bool Direct = false;
  std::string Direction;  // "+", "-" or "?"
  std::string Basis;
  std::string Uncertainty;  // "kõrge", "keskmine" or "madal"
  std::string DataNeeded;   // omitted when empty
  bool Quantified = false;
  provenance::Label Label;
  friend bool operator==(const Impact&, const Impact&) = default;
};

constexpr auto JsonFields(const Impact*) {
  namespace json = base::json;
  using I = Impact;
  return std::tuple{json::F("id", &I::ID),
                    json::F("category", &I::Category),
                    json::F("title", &I::Title),
                    json::F("direct", &I::Direct),
                    json::F("direction", &I::Direction),
                    json::F("basis", &I::Basis),
                    json::F("uncertainty", &I::Uncertainty),
                    json::OmitEmpty("data_needed", &I::DataNeeded),
                    json::F("quantified", &I::Quantified),
                    json::F("label", &I::Label)};
}

}  // namespace core::impact
