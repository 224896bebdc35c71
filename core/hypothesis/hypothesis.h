// Hypothesis records, field keys with their titles and hints, and flaw detection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/named.h"
#include "core/provenance/provenance.h"

namespace core::hypothesis {

// The key of a hypothesis field ("probleem", "pohjus", …); any text is carried unchanged.
using FieldKey = base::Named<struct FieldKeyTag>;
// Weight of a flaw: "kõrge", "keskmine" or "madal".
using Severity = base::Named<struct SeverityTag>;

// The nine field keys in the order the analysis view lists them.
const std::vector<FieldKey>& FieldOrder();
// Estonian title of a field key; the key itself when unknown.
std::string Title(const FieldKey& k);
// Estonian hint for filling the field; empty when unknown.
std::string Hint(const FieldKey& k);

// One hypothesis field.
struct Field {
  FieldKey Key;  // equal to its key in the map
  std::string Text;
  provenance::Label Label;
  friend bool operator==(const Field&, const Field&) = default;
};

// The hypothesis with its named fields.
struct Hypothesis {
  std::string Idea, Statement;
  std::map<FieldKey, Field> Fields;
  friend bool operator==(const Hypothesis&, const Hypothesis&) = default;
};

// One flaw found by DetectFlaws.
struct Flaw {
  std::string Code, Title, Detail;
  FieldKey Field;
  hypothesis::Severity Severity;
  friend bool operator==(const Flaw&, const Flaw&) = default;
};

// One clarifying question.
struct Question {
  std::string ID, Text, Why;
  FieldKey Field;
  std::string Answer;  // omitted when empty
  provenance::Label Label;
  friend bool operator==(const Question&, const Question&) = default;
};

// The field's text with Unicode white space trimmed; empty when the hypothesis
// is absent (null), has no field map or has no field under the key.
std::string Get(const Hypothesis* h, const FieldKey& key);
inline std::string Get(const Hypothesis& h, const FieldKey& key) { return Get(&h, key); }

// Stores {key, trimmed text, label} under the key, replacing any field there.
void Set(Hypothesis& h, const FieldKey& key, std::string_view text, const provenance::Label& label);

// True when the field counts as not given: empty, „Täpsustamata…“, "pole teada…"
// (any letter case) or exactly "-". An absent hypothesis misses every field.
bool Missing(const Hypothesis* h, const FieldKey& key);
inline bool Missing(const Hypothesis& h, const FieldKey& key) { return Missing(&h, key); }

// The structural flaws of the hypothesis (null allowed), in rule order; at most seven.
std::vector<Flaw> DetectFlaws(const Hypothesis* h);

namespace json = base::json;

constexpr auto JsonFields(const Field*) {
  return std::tuple{json::F("key", &Field::Key), json::F("text", &Field::Text), json::F("label", &Field::Label)};
}
constexpr auto JsonFields(const Hypothesis*) {
  return std::tuple{json::F("idea", &Hypothesis::Idea), json::F("statement", &Hypothesis::Statement),
                    json::F("fields", &Hypothesis::Fields)};
}
constexpr auto JsonFields(const Flaw*) {
  return std::tuple{json::F("code", &Flaw::Code), json::F("title", &Flaw::Title), json::F("detail", &Flaw::Detail),
                    json::F("field", &Flaw::Field), json::F("severity", &Flaw::Severity)};
}
constexpr auto JsonFields(const Question*) {
  return std::tuple{json::F("id", &Question::ID),       json::F("text", &Question::Text),
                    json::F("why", &Question::Why),     json::F("field", &Question::Field),
                    json::OmitEmpty("answer", &Question::Answer), json::F("label", &Question::Label)};
}

}  // namespace core::hypothesis
