/*
 * Backs the party-kind vocabulary with one fixed table of value and title rows; the kind list, the
 * titles and the validity check all read that same table.
 */
#include "core/stakeholder/stakeholder.h"

#include "core/base/vocabulary.h"

namespace core::stakeholder {
namespace {

constexpr base::VocabularyRow kRows[] = {
    {"otsene-adressaat", "Otsene adressaat"}, {"rakendaja", "Rakendaja"},
    {"jarelevalve", "Järelevalve"},           {"kaudne", "Kaudne mõjutatu"},
    {"ekspert", "Ekspert / andmevaldaja"},
};

}  // namespace

const std::vector<Kind>& Kinds() {
  // Built once on the first call and kept for the program's life, so every call returns the same
  // list in the table's row order.
  static const std::vector<Kind> list = base::VocabularyValues<Kind>(kRows);
  return list;
}
std::string Title(const Kind& k) { return base::VocabularyTitle(kRows, k.value); }
bool Valid(const Kind& k) { return base::VocabularyValid(kRows, k.value); }

}  // namespace core::stakeholder
