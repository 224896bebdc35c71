// Affected parties (stakeholders) and their kinds.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/named.h"
#include "core/provenance/provenance.h"

namespace core::stakeholder {

// Kind of affected party ("otsene-adressaat", "rakendaja", …); any text is carried unchanged.
using Kind = base::Named<struct KindTag>;
// Strength rating of a party: "tugev", "keskmine" or "nõrk".
using Strength = base::Named<struct StrengthTag>;

// The five party kinds, in order; Valid searches this list.
const std::vector<Kind>& Kinds();
// Estonian title; the value itself when unknown.
std::string Title(const Kind& k);
// True exactly when the value is one of Kinds().
bool Valid(const Kind& k);

// One affected party. A removed party keeps its place in the list.
struct Party {
  std::string ID, Name;
  stakeholder::Kind Kind;
  std::string Change, Impact, Why, Ask;
  stakeholder::Strength Strength;
  provenance::Label Label;
  bool Removed = false;  // omitted when false
  std::string Reason;    // omitted when empty
  friend bool operator==(const Party&, const Party&) = default;
};

constexpr auto JsonFields(const Party*) {
  namespace json = base::json;
  using P = Party;
  return std::tuple{json::F("id", &P::ID),          json::F("name", &P::Name),
                    json::F("kind", &P::Kind),      json::F("change", &P::Change),
                    json::F("impact", &P::Impact),  json::F("why", &P::Why),
                    json::F("ask", &P::Ask),        json::F("strength", &P::Strength),
                    json::F("label", &P::Label),    json::OmitEmpty("removed", &P::Removed),
                    json::OmitEmpty("reason", &P::Reason)};
}

}  // namespace core::stakeholder
