// Placeholder until flaw detection lands: accessors only.
#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"

namespace core::hypothesis {

std::string Get(const Hypothesis* h, const FieldKey& key) {
  if (!h) return {};
  auto it = h->Fields.find(key);
  if (it == h->Fields.end()) return {};
  return std::string(base::text::TrimSpace(it->second.Text));
}

void Set(Hypothesis& h, const FieldKey& key, std::string_view text, const provenance::Label& label) {
  h.Fields[key] = Field{key, std::string(base::text::TrimSpace(text)), label};
}

bool Missing(const Hypothesis* h, const FieldKey& key) { return Get(h, key).empty(); }

std::vector<Flaw> DetectFlaws(const Hypothesis*) { return {}; }

}  // namespace core::hypothesis
