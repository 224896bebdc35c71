// The reply check and repair, and the mapping into an analysis: no network.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/json.h"
#include "server/rules/builder.h"
#include "server/model/map.h"
#include "server/model/reply.h"
#include "testing/model_replies.h"

namespace server::model {
namespace {

using testing::GoodAssessment;
using testing::GoodHypothesis;
using testing::Replace;

// True when any entry contains part. Dropped and repair descriptions are matched by fragment, not
// whole text, and an empty list gives false.
bool Mentions(const std::vector<std::string>& list, std::string_view part) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

// Two extra questions followed by the opening of the good reply's first question. Replacing that
// opening with this string inserts two questions in front of it, so six reach the check and two
// lie beyond kQuestions.
const std::string kExtraQuestions =
    R"({"text": "Viies?", "why": "Lisa.", "field": "pohjus"}, {"text": "Kuues?", "why": "Lisa.", "field": "pohjus"},
    {"text": "Kui paljud noored)";

// Every case must still pass. After repair, the same invariants hold whatever was broken: four
// questions, three scenarios with the intervention first, ordered ages within 0–120, alternatives
// inside the target, a horizon of 1–15, nine fields and no stated estimates.
TEST(CheckHypothesis, RepairsWhatCanBeRepaired) {
  struct Case {
    std::string name, content;
    bool repaired;
    std::string dropped_part;  // empty: nothing dropped
    std::string repair_part;   // a part of one repair's description, or empty
  } cases[] = {
      {"good reply", GoodHypothesis(), false, "", ""},
      {"code fence", "```json\n" + GoodHypothesis() + "\n```", true, "", "koodiplokk"},
      {"prose around", "Siin on vastus:\n" + GoodHypothesis() + "\nLoodan, et aitab!", true, "", "koodiplokk"},
      {"six questions", Replace(GoodHypothesis(), R"({"text": "Kui paljud noored)", kExtraQuestions), true,
       "küsimus üle nõutud 4", ""},
      {"unknown question field", Replace(Replace(GoodHypothesis(), R"("field": "eeldused"})", R"("field": "muu"})"),
                                         R"({"text": "Kui paljud noored)", kExtraQuestions),
       true, "tundmatu väli „muu“", ""},
      {"unknown strength, four scenarios",
       Replace(GoodHypothesis(), R"({"kind": "sekkumine")",
               R"({"kind": "alternatiiv", "name": "X", "description": "d", "mechanism": "m", "strength": "väga tugev", "age_min": 1, "age_max": 2},
               {"kind": "sekkumine")"),
       true, "tundmatu tugevus „väga tugev“", ""},
      {"unknown scenario kind", Replace(GoodHypothesis(), R"({"kind": "sekkumine")",
                                        R"({"kind": "baas", "name": "B", "description": "d", "mechanism": "m", "strength": "tugev", "age_min": 1, "age_max": 2},
               {"kind": "sekkumine")"),
       true, "tundmatu liik „baas“", ""},
      {"number in the statement", Replace(GoodHypothesis(), "kaudu.\"", "kaudu. Tarbimine väheneb 30 %.\""), true,
       "Tarbimine väheneb 30 %.", ""},
      {"number in a field", Replace(GoodHypothesis(), "Joogid on odavad", "Hind on 2,5 eurot. Joogid on odavad"),
       true, "Hind on 2,5 eurot.", ""},
      {"target ages reversed", Replace(GoodHypothesis(), R"("age_min": 13, "age_max": 17},)", R"("age_min": 17, "age_max": 13},)"),
       true, "", "järjekord"},
      {"alternative beyond the target", Replace(GoodHypothesis(), R"("age_min": 13, "age_max": 15})", R"("age_min": 10, "age_max": 30})"),
       true, "", "sihtrühma piirid"},
      {"age above 120", Replace(GoodHypothesis(), R"("age_min": 13, "age_max": 17},)", R"("age_min": 13, "age_max": 170},)"),
       true, "", "0–120"},
      {"horizon 40", Replace(GoodHypothesis(), R"("horizon_years": 5)", R"("horizon_years": 40)"), true, "", "1–15"},
      {"no injection key", Replace(GoodHypothesis(), R"(,
  "injection_suspected": false)", ""), false, "", ""},
  };
  for (const auto& c : cases) {
    // Labels every failure below with the case name.
    SCOPED_TRACE(c.name);
    auto r = CheckHypothesis(c.content);
    // Stops the case here, since the lines below dereference r.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->repaired, c.repaired);
    if (c.dropped_part.empty()) {
      // front() is evaluated only when the expectation fails, that is when dropped is non-empty,
      // so it is always valid.
      EXPECT_TRUE(r->dropped.empty()) << r->dropped.front();
    } else {
      EXPECT_TRUE(Mentions(r->dropped, c.dropped_part)) << ::testing::PrintToString(r->dropped);
    }
    // Cases with an empty repair_part check no repair text.
    if (!c.repair_part.empty()) {
      EXPECT_TRUE(Mentions(r->repairs, c.repair_part)) << ::testing::PrintToString(r->repairs);
    }
    const auto& h = r->reply;
    ASSERT_EQ(h.questions.size(), kQuestions);
    ASSERT_EQ(h.scenarios.size(), kScenarios);
    // Holds even in the case that inserts an alternative before the intervention: the scenario
    // with unknown strength is dropped, and the order comes out as intervention, then
    // alternatives.
    EXPECT_EQ(h.scenarios[0].kind, "sekkumine");
    EXPECT_EQ(h.scenarios[1].kind, "alternatiiv");
    EXPECT_EQ(h.scenarios[2].kind, "alternatiiv");
    EXPECT_LE(h.target.age_min, h.target.age_max);
    EXPECT_GE(h.target.age_min, 0);
    EXPECT_LE(h.target.age_max, 120);
    for (const auto& s : h.scenarios) {
      EXPECT_LE(s.age_min, s.age_max);
      if (s.kind == "alternatiiv") {
        EXPECT_GE(s.age_min, h.target.age_min);
        EXPECT_LE(s.age_max, h.target.age_max);
      }
    }
    EXPECT_GE(h.horizon, 1);
    EXPECT_LE(h.horizon, 15);
    EXPECT_EQ(h.fields.size(), 9u);
    // Covers the estimate sentence of the number-in-the-statement case.
    EXPECT_EQ(h.statement.find('%'), std::string::npos);
    // The number-in-a-field case's sentence containing "eurot" must be gone from the second field
    // in key order.
    EXPECT_EQ(h.fields[1].second.find("eurot"), std::string::npos);
  }
}

// Each case must fail with a reason containing reason_part. Text with no object gets a different
// reason from a truncated object. A fractional age is rejected rather than rounded. Too few
// questions, or an unknown strength that leaves only two usable scenarios, turns a drop into a
// failure.
TEST(CheckHypothesis, FailsWhatCannotBeRepaired) {
  struct Case {
    std::string name, content, reason_part;
  } cases[] = {
      {"not JSON", "Vabandust, ma ei saa aidata.", "ei ole JSON-objekti"},
      {"broken JSON", "{\"title\": ", "ei vasta skeemile"},
      {"horizon as text", Replace(GoodHypothesis(), R"("horizon_years": 5)", R"("horizon_years": "viis")"),
       "horizon_years"},
      {"questions as object", Replace(GoodHypothesis(), R"("questions": [)", R"("questions": {"a": 1}, "x": [)"),
       "questions"},
      {"age as fraction", Replace(GoodHypothesis(), R"("age_min": 13, "age_max": 17},)", R"("age_min": 13.5, "age_max": 17},)"),
       "age_min"},
      {"missing title", Replace(GoodHypothesis(), R"("title": "Energiajookide müügikeeld alaealistele",)", ""),
       "„title“"},
      {"missing field", Replace(GoodHypothesis(), R"("lahtised": "Täpsustamata")", R"("muu": "x")"),
       "„fields.lahtised“"},
      {"missing question key", Replace(GoodHypothesis(), R"("why": "Levimus määrab mõju ulatuse.", )", ""),
       "„questions[0].why“"},
      {"three questions", Replace(GoodHypothesis(), R"(,
    {"text": "Kas piiriülene ost on oluline?", "why": "Asenduskäitumine vähendab mõju.", "field": "lahtised"})", ""),
       "3 kasutatavat küsimust"},
      {"one alternative", Replace(GoodHypothesis(), R"("strength": "nõrk")", R"("strength": "olematu")"),
       "2 kasutatavat stsenaariumi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckHypothesis(c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << r.error().message;
  }
}

// Unlike reply A, dropping an item of reply B shortens its list instead of failing. Vocabulary is
// matched case-sensitively, so "Majandus" is unknown. A seventh risk is trimmed to six and
// reported as dropped. A risk's estimate sentence is removed while the risk itself is kept.
TEST(CheckAssessment, KeepsWhatTheClosingLineAsksForAndDropsUnknownVocabulary) {
  struct Case {
    std::string name, content;
    size_t impacts, parties, risks;
    std::string dropped_part;
  } cases[] = {
      {"good reply", GoodAssessment(), 4, 6, 6, ""},
      {"unknown category", Replace(GoodAssessment(), R"("category": "majandus")", R"("category": "Majandus")"), 3, 6, 6,
       "tundmatu valdkond „Majandus“"},
      {"unknown party kind", Replace(GoodAssessment(), R"("kind": "ekspert")", R"("kind": "teadlane")"), 4, 5, 6,
       "tundmatu liik „teadlane“"},
      {"unknown risk type", Replace(GoodAssessment(), R"("type": "andmelunk")", R"("type": "andmelünk")"), 4, 6, 5,
       "tundmatu tüüp „andmelünk“"},
      {"seventh risk", Replace(GoodAssessment(), R"("risks": [)", R"("risks": [{"type": "kuberturve", "text": "Lisarisk.", "severity": "madal"},)"),
       4, 6, 6, "risk üle nõutud 6"},
      {"number in a risk", Replace(GoodAssessment(), "Tarbimise levimust ei mõõdeta regulaarselt.", "Levimus on 40 %. Seda ei mõõdeta."),
       4, 6, 6, "Levimus on 40 %."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckAssessment(c.content);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->reply.impacts.size(), c.impacts);
    EXPECT_EQ(r->reply.stakeholders.size(), c.parties);
    EXPECT_EQ(r->reply.risks.size(), c.risks);
    if (c.dropped_part.empty()) {
      // In these cases, nothing dropped means nothing repaired.
      EXPECT_FALSE(r->repaired);
    } else {
      EXPECT_TRUE(r->repaired);
      EXPECT_TRUE(Mentions(r->dropped, c.dropped_part)) << ::testing::PrintToString(r->dropped);
    }
  }
  // A wrong type inside an item fails the whole reply instead of dropping that item.
  auto wrong = CheckAssessment(Replace(GoodAssessment(), R"("direct": true)", R"("direct": "jah")"));
  EXPECT_FALSE(wrong.ok());
}

// "12,5 %" with a decimal comma counts as an estimate, while "18-aastased" and the year "2030."
// are expected to stay. When every sentence is removed the result is empty, and text without
// estimates is only trimmed.
TEST(WithoutEstimates, RemovesTheSentencesThatStateNumbers) {
  struct Case {
    std::string in, out;
    size_t removed;
  } cases[] = {
      {"Üks. Kaks 12,5 %! Kolm", "Üks. Kolm", 1},
      {"Alla 18-aastased. 2030. aastaks", "Alla 18-aastased. 2030. aastaks", 0},
      {"Maksab 3 miljonit eurot.", "", 1},
      {"  tühikud  ", "tühikud", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> removed;
    EXPECT_EQ(WithoutEstimates(c.in, removed), c.out);
    EXPECT_EQ(removed.size(), c.removed);
  }
}

// The fake body from the testing helpers carries these model, fingerprint and usage values.
TEST(ReadCompletion, ReadsTheEnvelope) {
  auto c = ReadCompletion(testing::CompletionBody("{\"a\":1}"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->content, "{\"a\":1}");
  EXPECT_EQ(c->model, "fake-1");
  EXPECT_EQ(c->fingerprint, "fp-1");
  EXPECT_EQ(c->in_tokens, 100);
  EXPECT_EQ(c->out_tokens, 50);
  EXPECT_FALSE(c->sanitized);

  struct Case {
    std::string name, body;
  } bad[] = {
      {"not JSON", "<html>Bad gateway</html>"},
      {"no choices", R"({"choices": []})"},
      {"content null", R"({"choices": [{"message": {"content": null}}]})"},
      {"content a number", R"({"choices": [{"message": {"content": 5}}]})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(ReadCompletion(b.body).ok());
  }
  // 0xFF and 0xFE are never valid in UTF-8. The body is still accepted, and sanitized reports the
  // replacement.
  auto invalid = ReadCompletion(Replace(testing::CompletionBody("{\"a\":\"Müük\"}"), "Müük", "M\xFF\xFEk"));
  ASSERT_TRUE(invalid.ok());
  EXPECT_TRUE(invalid->sanitized);
}

// Follows the order Run uses: rules first, both replies mapped over them, then Populate and
// Recompute. Rules keep the numbers such as Prevalence, the reply adds three scenarios to the
// rules' "baas", and the analysis must survive a JSON round trip unchanged.
TEST(Map, CarriesBothRepliesAndKeepsTheNumbersOfTheRules) {
  const auto table = SamplePopulation();
  // A fixed time keeps the rules' output and the recomputed result repeatable.
  const auto now = core::base::FromUnix(1767225600, 0);
  auto a = BuildByRules("Keelata energiajookide müük alla 18-aastastele.", "a-1", now, table);
  // Copied before mapping, so the comparison below shows the replies left the rules' prevalence
  // alone.
  const auto rulesPrevalence = a.Prevalence;
  auto h = CheckHypothesis(GoodHypothesis());
  auto b = CheckAssessment(GoodAssessment());
  ASSERT_TRUE(h.ok() && b.ok());
  MapHypothesis(a, h->reply);
  MapAssessment(a, b->reply);
  Populate(a, table, now);
  core::analysis::Recompute(a, now);

  EXPECT_EQ(a.Title, "Energiajookide müügikeeld alaealistele");
  EXPECT_EQ(a.Target, (core::source::AgeRange{13, 17}));
  EXPECT_EQ(a.Horizon, 5);
  ASSERT_EQ(a.Questions.size(), 4u);
  EXPECT_EQ(a.Questions[0].ID, "q1");
  EXPECT_EQ(a.Questions[3].ID, "q4");
  EXPECT_EQ(a.Questions[0].Label, kModelLabel);
  EXPECT_EQ(a.Hypothesis.Fields.at(core::hypothesis::FieldKey("pohjus")).Label, kModelLabel);
  ASSERT_EQ(a.Scenarios.size(), 4u);
  EXPECT_EQ(a.Scenarios[0].ID, "baas");
  EXPECT_EQ(a.Scenarios[1].ID, "sekkumine");
  EXPECT_EQ(a.Scenarios[2].ID, "alternatiiv-1");
  EXPECT_EQ(a.Scenarios[3].ID, "alternatiiv-2");
  EXPECT_EQ(a.Scenarios[1].Effect, EffectFor("tugev"));
  EXPECT_EQ(a.Scenarios[3].Compliance, ComplianceFor("nõrk"));
  EXPECT_EQ(a.Scenarios[3].Effect.Label, "EELDUS");
  EXPECT_NE(a.Scenarios[3].Effect.Basis.find("nõrk"), std::string::npos);
  EXPECT_EQ(a.Scenarios[2].Ages, (core::source::AgeRange{13, 15}));
  EXPECT_EQ(a.Prevalence, rulesPrevalence);
  EXPECT_TRUE(a.Coverage.contains("alternatiiv-1"));
  EXPECT_FALSE(a.Coverage.contains("alternatiiv-2"));
  EXPECT_TRUE(a.Result.has_value()) << a.ResultErr;
  EXPECT_EQ(a.Parties.size(), 6u);
  EXPECT_EQ(a.Risks.size(), 6u);
  EXPECT_EQ(a.Parties[5].ID, "o6");

  auto doc = core::base::json::Write(a);
  ASSERT_TRUE(doc.ok());
  auto back = core::base::json::Read<core::analysis::Analysis>(*doc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
}

}  // namespace
}  // namespace server::model
