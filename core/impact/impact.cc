/*
 * Defines the seven impact categories as one table of value and Estonian title. The header's list,
 * title and validity queries all read that same table through the shared vocabulary helpers, so a
 * new row shows up in all three.
 */
#include "core/impact/impact.h"

#include "core/base/vocabulary.h"

namespace core::impact {
namespace {

constexpr base::VocabularyRow kRows[] = {
    {"sotsiaalne", "Sotsiaalne, sh demograafiline mõju"},
    {"julgeolek", "Mõju riigi julgeolekule ja välissuhetele"},
    {"majandus", "Mõju majandusele"},
    {"keskkond", "Mõju elu- ja looduskeskkonnale"},
    {"regionaalne", "Mõju regionaalarengule"},
    {"riigikorraldus", "Mõju riigiasutuste ja KOV korraldusele"},
    {"muu", "Muu otsene või kaudne mõju"},
};

}  // namespace

const std::vector<Category>& Categories() {
  // Built from the table once, on the first call; every later call returns a reference to that
  // same vector.
  static const std::vector<Category> list = base::VocabularyValues<Category>(kRows);
  return list;
}
std::string Title(const Category& c) { return base::VocabularyTitle(kRows, c.value); }
bool Valid(const Category& c) { return base::VocabularyValid(kRows, c.value); }

}  // namespace core::impact
