/*
 * Defines the ten risk types as ASCII value slugs with Estonian titles. The list, title and
 * validity queries all answer from that single table through the shared vocabulary helpers.
 */
#include "core/risk/risk.h"

#include "core/base/vocabulary.h"

namespace core::risk {
namespace {

constexpr base::VocabularyRow kRows[] = {
    {"andmelunk", "Andmelünk"},
    {"mudelilunk", "Mudelilünk"},
    {"oiguslik-eeldus", "Õiguslik eeldus"},
    {"rakendusrisk", "Rakendusrisk"},
    {"kaitumuslik", "Käitumuslik risk"},
    {"julgeolek", "Julgeolekuoht"},
    {"kuberturve", "Küberturvalisuse risk"},
    {"korvalmoju", "Kõrvalmõju"},
    {"sihtruhma-erisus", "Sihtrühma erisus"},
    {"tundlik-eeldus", "Tundlik eeldus"},
};

}  // namespace

const std::vector<Type>& Types() {
  // Built once, on the first call; later calls return the same vector.
  static const std::vector<Type> list = base::VocabularyValues<Type>(kRows);
  return list;
}
std::string Title(const Type& t) { return base::VocabularyTitle(kRows, t.value); }
bool Valid(const Type& t) { return base::VocabularyValid(kRows, t.value); }

}  // namespace core::risk
