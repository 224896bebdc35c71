/*
 * Keeps a fixed table of hypothesis fields, each a key, a display title and a prompt hint.
 * FieldOrder returns the keys in table order, built once on its first call. Title and Hint look a
 * key up by scanning the table. For a key not in the table, Title returns the key's own value and
 * Hint an empty string.
 */
#include <string_view>

#include "core/hypothesis/hypothesis.h"

namespace core::hypothesis {
namespace {

struct Row {
  std::string_view key, title, hint;
};

constexpr Row kRows[] = {
    {"probleem", "Probleem ja sümptomid",
     "Mis on praegu valesti ja kuidas see avaldub? Kirjelda probleemi, mitte lahendust."},
    {"pohjus", "Oletatav põhjus / toimemehhanism", "Miks probleem tekib? Mis on põhjus-tagajärg seos?"},
    {"sihtruhm", "Sihtrühm või süsteem", "Keda või mida muudatus otseselt puudutab?"},
    {"sekkumine", "Kavandatav sekkumine", "Mida täpselt muudetakse (kohustus, keeld, toetus, teenus)?"},
    {"tulemus", "Soovitud tulemus ja mõõdik", "Mis peaks muutuma ja millise mõõdikuga seda mõõta?"},
    {"ajaperiood", "Ajaperiood", "Millise aja jooksul mõju võiks avalduda?"},
    {"eeldused", "Olulised eeldused", "Mis peab tõeks osutuma, et sekkumine toimiks?"},
    {"alternatiivid", "Alternatiivid (sh baasstsenaarium)",
     "Mis juhtub, kui midagi ei muudeta? Milline oleks vähem koormav lahendus?"},
    {"lahtised", "Küsimused, millele veel ei saa vastata", "Mida me veel ei tea?"},
};

// Linear scan over the rows comparing the key text. The first equal row wins, so a repeated key
// would hide its later row.
const Row* Find(const FieldKey& k) {
  for (const Row& r : kRows) {
    if (r.key == k.value) return &r;
  }
  return nullptr;
}

}  // namespace

const std::vector<FieldKey>& FieldOrder() {
  // A function-local static is initialized once, even under concurrent first calls. The returned
  // reference stays valid for the rest of the program.
  static const std::vector<FieldKey> order = [] {
    std::vector<FieldKey> v;
    for (const Row& r : kRows) v.emplace_back(r.key);
    return v;
  }();
  return order;
}

std::string Title(const FieldKey& k) {
  const Row* r = Find(k);
  return r ? std::string(r->title) : k.value;
}

std::string Hint(const FieldKey& k) {
  const Row* r = Find(k);
  return r ? std::string(r->hint) : std::string();
}

}  // namespace core::hypothesis
