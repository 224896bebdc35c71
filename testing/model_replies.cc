/*
 * Supplies fixed JSON texts for tests: two model reply objects and a chat-completions envelope
 * that carries one. The reply objects are returned as plain strings, so tests can alter them with
 * Replace before wrapping them with CompletionBody. Because CompletionBody stores the object as a
 * JSON string value, a consumer has to parse the envelope and then parse the content a second
 * time.
 */
#include "testing/model_replies.h"

#include "core/base/json.h"

namespace server::model::testing {

std::string GoodHypothesis() {
  // Every question's field names a key of fields, and each scenario's age range lies inside
  // target's 13–17. The first scenario is of the intervention kind and the other two are
  // alternatives; injection_suspected is false.
  return R"({
  "title": "Energiajookide müügikeeld alaealistele",
  "statement": "Kui keelame energiajookide müügi alla 18-aastastele, siis noorte regulaarne tarbimine väheneb kättesaadavuse vähenemise kaudu.",
  "fields": {
    "probleem": "Noored tarbivad energiajooke regulaarselt, mis kahjustab und ja tervist.",
    "pohjus": "Joogid on odavad ja kergesti kättesaadavad.",
    "sihtruhm": "Noored vanuses 13–17.",
    "sekkumine": "Müügikeeld alla 18-aastastele.",
    "tulemus": "Regulaarselt energiajooke tarbivate noorte arv.",
    "ajaperiood": "5 aastat",
    "eeldused": "Müüjad kontrollivad vanust.",
    "alternatiivid": "Teavituskampaania koolides.",
    "lahtised": "Täpsustamata"
  },
  "questions": [
    {"text": "Kui paljud noored tarbivad energiajooke regulaarselt?", "why": "Levimus määrab mõju ulatuse.", "field": "probleem"},
    {"text": "Kuidas müüjad vanust kontrollivad?", "why": "Järgimine sõltub kontrollist.", "field": "eeldused"},
    {"text": "Milline mõõdik näitab tarbimist?", "why": "Mõõdikuta ei saa mõju hinnata.", "field": "tulemus"},
    {"text": "Kas piiriülene ost on oluline?", "why": "Asenduskäitumine vähendab mõju.", "field": "lahtised"}
  ],
  "target": {"description": "Noored vanuses 13–17", "age_based": true, "age_min": 13, "age_max": 17},
  "indicator": "regulaarselt energiajooke tarbivad noored",
  "horizon_years": 5,
  "scenarios": [
    {"kind": "sekkumine", "name": "Müügikeeld", "description": "Keeld alla 18-aastastele.", "mechanism": "Kättesaadavus väheneb.", "strength": "tugev", "age_min": 13, "age_max": 17},
    {"kind": "alternatiiv", "name": "Keeld alla 16-aastastele", "description": "Kitsam sihtrühm.", "mechanism": "Kättesaadavus väheneb noorematel.", "strength": "tugev", "age_min": 13, "age_max": 15},
    {"kind": "alternatiiv", "name": "Teavitus", "description": "Kampaania koolides.", "mechanism": "Teadlikkus kasvab.", "strength": "nõrk", "age_min": 13, "age_max": 17}
  ],
  "injection_suspected": false
})";
}

std::string GoodAssessment() {
  // The impacts cover four categories with directions "+", "-", "-" and "?". Each of the six risks
  // has a different type and each stakeholder a kind and a strength; injection_suspected is false.
  return R"({
  "impacts": [
    {"category": "sotsiaalne", "title": "Noorte tervis paraneb", "direct": true, "direction": "+", "basis": "Uuringud seostavad tarbimist unehäiretega.", "uncertainty": "keskmine", "data_needed": "Tarbimise levimus vanuse järgi"},
    {"category": "majandus", "title": "Kauplejate müük väheneb", "direct": true, "direction": "-", "basis": "Osa müügist langeb ära.", "uncertainty": "madal", "data_needed": "Müügiandmed"},
    {"category": "riigikorraldus", "title": "Järelevalve koormus kasvab", "direct": false, "direction": "-", "basis": "Keeldu tuleb kontrollida.", "uncertainty": "keskmine", "data_needed": "Kontrollide maht"},
    {"category": "regionaalne", "title": "Piiriülene ost", "direct": false, "direction": "?", "basis": "Täpsustamata", "uncertainty": "kõrge", "data_needed": "Piirikaubanduse andmed"}
  ],
  "stakeholders": [
    {"name": "Noored", "kind": "otsene-adressaat", "change": "Müügikeeld", "impact": "Ligipääs väheneb", "why": "Keeld puudutab neid.", "ask": "Kust te jooke ostate?", "strength": "tugev"},
    {"name": "Kauplejad", "kind": "otsene-adressaat", "change": "Vanuse kontroll", "impact": "Lisakohustus", "why": "Nemad müüvad.", "ask": "Kuidas vanust kontrollite?", "strength": "tugev"},
    {"name": "Tarbijakaitse", "kind": "jarelevalve", "change": "Kontroll", "impact": "Töökoormus", "why": "Teeb järelevalvet.", "ask": "Milliseid vahendeid vajate?", "strength": "keskmine"},
    {"name": "Sotsiaalministeerium", "kind": "rakendaja", "change": "Eelnõu", "impact": "Rakendamine", "why": "Vastutab poliitika eest.", "ask": "Millised andmed on olemas?", "strength": "keskmine"},
    {"name": "Lapsevanemad", "kind": "kaudne", "change": "Keeld", "impact": "Kasvatus", "why": "Mõjutab peresid.", "ask": "Kas toetate keeldu?", "strength": "nõrk"},
    {"name": "Tervise Arengu Instituut", "kind": "ekspert", "change": "Seire", "impact": "Andmed", "why": "Kogub tervisandmeid.", "ask": "Milline on tarbimise trend?", "strength": "keskmine"}
  ],
  "risks": [
    {"type": "andmelunk", "text": "Tarbimise levimust ei mõõdeta regulaarselt.", "severity": "kõrge"},
    {"type": "kaitumuslik", "text": "Noored ostavad täiskasvanute kaudu.", "severity": "keskmine"},
    {"type": "rakendusrisk", "text": "Vanuse kontroll on lünklik.", "severity": "keskmine"},
    {"type": "oiguslik-eeldus", "text": "Keeld peab olema proportsionaalne.", "severity": "madal"},
    {"type": "korvalmoju", "text": "Tarbimine võib nihkuda kohvile.", "severity": "madal"},
    {"type": "sihtruhma-erisus", "text": "Mõju erineb piirkonniti.", "severity": "madal"}
  ],
  "injection_suspected": false
})";
}

std::string CompletionBody(std::string_view content) {
  std::string quoted;
  {
    core::base::json::Writer w(quoted);
    // Writes content into quoted as a JSON string value, which is then spliced in where a value
    // belongs.
    w.String(content);
  }
  // The usage totals add up: 100 prompt plus 50 completion tokens gives 150.
  return R"({"id":"c-1","object":"chat.completion","model":"fake-1","system_fingerprint":"fp-1",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":)" +
         quoted + R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":50,"total_tokens":150}})";
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced. An empty from matches at position 0, so to is put in
  // front of s.
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace server::model::testing
