/*
 * Maps each provenance label to its Estonian title, explanation and a short presentation class
 * from one table. All three lookups go through Find, and each chooses its own fallback when the
 * label is not in the table.
 */
#include "core/provenance/provenance.h"

#include <string_view>

namespace core::provenance {
namespace {

struct Row {
  std::string_view value, title, explain, cls;
};

// The values are distinct, so the first match Find returns is the only match.
constexpr Row kRows[] = {
    {"FAKT", "Fakt", "Pärineb kontrollitud allikast; allikas ja selle metaandmed on näha.", "fact"},
    {"EELDUS", "Eeldus", "Sõnastatud eeldus, mida saab muuta; näidatud koos vahemikuga.", "assumption"},
    {"REEGEL", "Reeglipõhine",
     "Loodud läbipaistva reegli järgi (ilma tehisaruta); sama sisend annab alati sama tulemuse.", "rule"},
    {"KASUTAJA", "Kasutaja sisestus", "Kasutaja sisestatud või kinnitatud.", "user"},
    {"AI-SÜNTEES", "AI-süntees", "Keelemudeli loodud tekst. Vajab inimese kontrolli; ei sisalda arvutusi.", "ai"},
    {"POLE ANDMEID", "Pole piisavalt andmeid",
     "Usaldusväärseks hinnanguks pole piisavalt andmeid; näidatud, mida oleks vaja.", "nodata"},
    {"MUDELIHINNANG", "Mudelihinnang",
     "Arvutatud läbipaistva valemiga faktidest ja eeldustest (mitte keelemudeli poolt).", "model"},
};

// Linear scan with an exact, case-sensitive byte comparison: "fakt" matches nothing, so it gets
// title "fakt", an empty explanation and class "other".
const Row* Find(const Label& l) {
  for (const Row& r : kRows) {
    if (r.value == l.value) return &r;
  }
  return nullptr;
}

}  // namespace

std::string Title(const Label& l) {
  const Row* r = Find(l);
  return r ? std::string(r->title) : l.value;
}

std::string Explain(const Label& l) {
  const Row* r = Find(l);
  return r ? std::string(r->explain) : std::string();
}

std::string Class(const Label& l) {
  const Row* r = Find(l);
  // Both branches are string views, so the chosen view is copied into the returned string.
  return std::string(r ? r->cls : "other");
}

}  // namespace core::provenance
