// Field accessors and flaw detection of a hypothesis.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/text.h"

#include "core/hypothesis/hypothesis.h"
#include "core/hypothesis/internal.h"

namespace core::hypothesis {
namespace {

// A hypothesis that breaks no rule.
Hypothesis full() {
  // Builds a hypothesis in which none of the seven rules fires, as FullHypothesisHasNone checks.
  // Each test then changes only the fields it targets, so an expected flaw list names only the
  // rules under test. The cause holds "sest", the result says how the share changes, and the
  // alternatives name the baseline.
  Hypothesis h;
  Set(h, "probleem", "Noored tarbivad energiajooke liiga sageli ja see kahjustab nende und ning keskendumist.",
      "AI-SÜNTEES");
  Set(h, "pohjus", "Joogid on odavad ja kättesaadavad, sest müük alaealistele pole piiratud.", "AI-SÜNTEES");
  Set(h, "sihtruhm", "Alaealised vanuses 13–17 aastat", "AI-SÜNTEES");
  Set(h, "sekkumine", "Energiajookide müük alla 18-aastastele keelatakse.", "AI-SÜNTEES");
  Set(h, "tulemus", "Regulaarselt energiajooke tarbivate noorte osakaal väheneb.", "AI-SÜNTEES");
  Set(h, "ajaperiood", "5 aastat", "AI-SÜNTEES");
  Set(h, "eeldused", "Müüjad järgivad keeldu.", "AI-SÜNTEES");
  Set(h, "alternatiivid", "Baasstsenaarium: muudatust ei tehta. Alternatiiv: teavituskampaania.", "AI-SÜNTEES");
  Set(h, "lahtised", "Kui palju noori joob energiajooke iga päev?", "AI-SÜNTEES");
  return h;
}

// Keeps only the codes, in the order DetectFlaws returned them. Tests can then check which rules
// fired and in what order without restating each title and detail.
std::vector<std::string> codes(const std::vector<Flaw>& flaws) {
  std::vector<std::string> out;
  for (const Flaw& f : flaws) out.push_back(f.Code);
  return out;
}

// Linear search for one code, for checks that do not pin down the whole list.
bool has(const std::vector<Flaw>& flaws, const std::string& code) {
  for (const Flaw& f : flaws) {
    if (f.Code == code) return true;
  }
  return false;
}

// The six presence checks in rule order, which is not FieldOrder: the result comes before the
// cause. "sekkumine", "eeldused" and "lahtised" have no presence rule, so an empty hypothesis
// yields exactly these six.
const std::vector<std::string> kSixMissing = {"probleem-puudub",  "tulemus-puudub",    "pohjus-puudub",
                                               "sihtruhm-puudub", "ajaperiood-puudub", "baasstsenaarium-puudub"};

// --- Field keys

TEST(FieldKeys, OrderTitlesAndHints) {
  // The nine keys must match in this exact order.
  const std::vector<FieldKey> want = {"probleem", "pohjus",   "sihtruhm",      "sekkumine", "tulemus",
                                      "ajaperiood", "eeldused", "alternatiivid", "lahtised"};
  EXPECT_EQ(FieldOrder(), want);
  EXPECT_EQ(Title("probleem"), "Probleem ja sümptomid");
  EXPECT_EQ(Title("pohjus"), "Oletatav põhjus / toimemehhanism");
  EXPECT_EQ(Title("alternatiivid"), "Alternatiivid (sh baasstsenaarium)");
  EXPECT_EQ(Hint("lahtised"), "Mida me veel ei tea?");
  EXPECT_EQ(Hint("probleem"), "Mis on praegu valesti ja kuidas see avaldub? Kirjelda probleemi, mitte lahendust.");
}

// Lookups are exact, with no case folding and no trimming. An unknown key falls back to the key
// itself as its title and to an empty hint.
TEST(FieldKeys, UnknownKeys) {
  EXPECT_EQ(Title("tulemused"), "tulemused");
  EXPECT_EQ(Hint("tulemused"), "");
  EXPECT_EQ(Title("Probleem"), "Probleem");  // letter case counts
  EXPECT_EQ(Title(" probleem"), " probleem");  // nothing is trimmed
  EXPECT_EQ(Title(""), "");
  EXPECT_EQ(Hint(""), "");
  // "sekkumine" as a field key; as a scenario kind its title differs.
  EXPECT_EQ(Title("sekkumine"), "Kavandatav sekkumine");
}

// --- Get, Set, Missing

TEST(Accessors, GetTrimsUnicodeSpace) {
  // Trimming covers Unicode white space such as the no-break space and the ideographic space, not
  // only ASCII. An absent key, a null pointer and an empty map all give "".
  Hypothesis h;
  h.Fields["probleem"] = Field{"probleem", "\u00a0\t Liiga palju \u3000\n", "FAKT"};
  EXPECT_EQ(Get(h, "probleem"), "Liiga palju");
  EXPECT_EQ(Get(h, "tulemus"), "");
  EXPECT_EQ(Get(nullptr, "probleem"), "");
  Hypothesis empty;
  EXPECT_EQ(Get(empty, "probleem"), "");
}

// Set trims before storing and overwrites both text and label under the same key, so the map keeps
// a single entry.
TEST(Accessors, SetCreatesAndReplaces) {
  Hypothesis h;
  Set(h, "tulemus", "  esimene ", "AI-SÜNTEES");
  ASSERT_EQ(h.Fields.size(), 1u);
  EXPECT_EQ(h.Fields["tulemus"], (Field{"tulemus", "esimene", "AI-SÜNTEES"}));
  Set(h, "tulemus", "\u2003teine\u2003", "KASUTAJA");
  ASSERT_EQ(h.Fields.size(), 1u);
  EXPECT_EQ(h.Fields["tulemus"], (Field{"tulemus", "teine", "KASUTAJA"}));
  EXPECT_EQ(Get(h, "tulemus"), "teine");
}

// Each case stores the text under "sihtruhm" and asks Missing. The trimmed, lower-cased text
// counts as missing when it starts with "täpsustamata" or "pole teada", or when it equals "-"
// exactly.
TEST(Accessors, MissingPlaceholders) {
  auto missing = [](const std::string& text) {
    Hypothesis h;
    h.Fields["sihtruhm"] = Field{"sihtruhm", text, "FAKT"};
    return Missing(h, "sihtruhm");
  };
  EXPECT_TRUE(missing(""));
  EXPECT_TRUE(missing("   \u00a0"));
  EXPECT_TRUE(missing("  Täpsustamata, vajab andmeid "));
  EXPECT_TRUE(missing("TÄPSUSTAMATA"));
  EXPECT_TRUE(missing("täpsustamatajutt"));  // a prefix test
  EXPECT_TRUE(missing("Pole teada."));
  EXPECT_TRUE(missing("POLE TEADA"));
  EXPECT_TRUE(missing("-"));
  EXPECT_TRUE(missing(" - "));
  // Only a single ASCII hyphen is a placeholder. "--" and the en dash "–" count as given text.
  EXPECT_FALSE(missing("--"));
  EXPECT_FALSE(missing("–"));
  EXPECT_FALSE(missing("Teadmata"));
  EXPECT_FALSE(missing("Praegu pole teada"));  // not at the start
  EXPECT_FALSE(missing("pole  teada"));        // two spaces
  EXPECT_FALSE(missing("täpsustamat"));        // one letter short
  EXPECT_FALSE(missing("t\xC3"));              // invalid byte after t
  // A null pointer and a hypothesis with no fields both report every field as missing.
  EXPECT_TRUE(Missing(nullptr, "sihtruhm"));
  EXPECT_TRUE(Missing(Hypothesis{}, "probleem"));
}

TEST(Accessors, MissingTextMatchesLowerCasedDefinition) {
  // Upper-case Ä matches, so lower-casing works per code point and not only on ASCII. A no-break
  // space between the two words does not stand in for the one ordinary space the prefix needs.
  EXPECT_TRUE(missingText("T\xC3\x84PSUSTAMATA"));
  EXPECT_TRUE(missingText("POLE TEADA"));
  EXPECT_FALSE(missingText("POLE\u00a0TEADA"));
}

// --- Internal helpers

TEST(Helpers, ContainsAny) {
  // containsAny lower-cases the text and then searches for substrings. "Tulumaks" matches inside a
  // longer word. Plain "loo" fails while "loo uus" passes, because that list entry needs a
  // following space.
  EXPECT_TRUE(containsAny("Tulumaks", kSolutionWords));
  EXPECT_TRUE(containsAny("MAKSUSTAMINE", kSolutionWords));
  EXPECT_TRUE(containsAny("kunagi", kCausalWords));
  EXPECT_TRUE(containsAny("NÕUDA", kSolutionWords));  // Õ lower-cased per code point
  EXPECT_FALSE(containsAny("loo", kSolutionWords));
  EXPECT_TRUE(containsAny("loo uus", kSolutionWords));
  EXPECT_TRUE(containsAny("50%", kMeasureWords));
  EXPECT_FALSE(containsAny("", kMeasureWords));
  // Invalid UTF-8 gives no match and does not fail.
  EXPECT_FALSE(containsAny("n\xFFu", kSolutionWords));
}

TEST(Helpers, FirstWords) {
  // Runs of any Unicode white space split the words. At most n words are kept and joined with
  // single spaces. Here the fifth word "viis" is dropped.
  EXPECT_EQ(firstWords("  üks\u00a0kaks\t\tkolm\nneli viis ", 4), "üks kaks kolm neli");
  EXPECT_EQ(firstWords("üks kaks", 4), "üks kaks");
  // The line separator counts as white space, so nothing is left.
  EXPECT_EQ(firstWords(" \u2028 ", 4), "");
  EXPECT_EQ(firstWords("", 4), "");
  // An invalid byte is not white space, so it stays inside its word.
  EXPECT_EQ(firstWords("a\xFF b", 4), "a\xFF b");  // an invalid byte is not white space
}

TEST(Helpers, Words) {
  // words returns a lower-cased set of runs of at least four characters, made of Estonian letters
  // and digits. Duplicates collapse, and "ja", "on" and "üks" are too short. A hyphen splits
  // "alkoholi-poliitika" into two words.
  EXPECT_EQ(words("Öösi ÖÖSI öösi joob ja SÖÖB"), (std::set<std::string>{"öösi", "joob", "sööb"}));
  EXPECT_EQ(words("alkoholi-poliitika"), (std::set<std::string>{"alkoholi", "poliitika"}));
  // é is not in the alphabet, so "caféteria" gives "caf" and "teria" and "kafé" gives "kaf". Only
  // "teria" reaches four characters.
  EXPECT_EQ(words("caféteria kafé"), (std::set<std::string>{"teria"}));  // é separates
  EXPECT_EQ(words("abcd\xFF" "efgh"), (std::set<std::string>{"abcd", "efgh"}));
  EXPECT_EQ(words("abc\xC3" "d"), (std::set<std::string>{}));  // invalid byte separates "abc" and "d"
  // å also splits, leaving "sen", which is too short. Š, Ž and digits are kept.
  EXPECT_EQ(words("ŠOKK ŽŽŽŽ 2030 åsen"), (std::set<std::string>{"šokk", "žžžž", "2030"}));
  EXPECT_EQ(words("see on üks"), (std::set<std::string>{}));
}

// Similarity is shared words over all distinct words. Here 3 shared of 5 total gives 0.6. The
// second case shares 4 of 5 after lower-casing, giving 0.8. With no qualifying words the result is
// 0 rather than a division by zero.
TEST(Helpers, Similarity) {
  EXPECT_EQ(similarity("Noored joovad palju", "Noored joovad palju"), 1.0);
  EXPECT_EQ(similarity("see on hea", "see on hea"), 0.0);  // no word of four characters
  EXPECT_EQ(similarity("", "noored"), 0.0);
  EXPECT_EQ(similarity("aaaa bbbb cccc dddd", "aaaa bbbb cccc eeee"), 0.6);
  EXPECT_EQ(similarity("aaaa bbbb cccc dddd", "AAAA BBBB CCCC DDDD eeee"), 0.8);
}

// Rotating the 128 ASCII bytes by 0 through 8 moves each byte through every position of an
// eight-byte block. The "prefix:" start checks that appendLower appends and does not overwrite.
TEST(Helpers, AppendLowerIsToLower) {
  // Every ASCII byte through the eight-byte path and the byte-wise path.
  std::string ascii;
  for (int c = 0; c < 128; ++c) ascii.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 9; ++shift) {
    const std::string s = ascii.substr(shift) + ascii.substr(0, shift);
    std::string out = "prefix:";
    appendLower(out, s);
    EXPECT_EQ(out, "prefix:" + base::text::ToLower(s));
  }
  // Random bytes: invalid UTF-8, two-, three- and four-byte characters.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"A", "Z", "a", "Õ", "Ä", "Ö", "Ü", "Š", "Ž", "\u0130", "\u023A", "\u1E9E",
                                           "\u212A", "\U00010400", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80",
                                           "\xC0\xAF", " ", "ABCDEFGHIJ"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = static_cast<int>(rng() % 30); i > 0; --i) s += pieces[rng() % pieces.size()];
    std::string out;
    appendLower(out, s);
    ASSERT_EQ(out, base::text::ToLower(s)) << s;
    ASSERT_EQ(trimSpace(s), base::text::TrimSpace(s)) << s;
  }
}

TEST(Helpers, TrimSpaceIsTrimSpace) {
  // trimSpace must agree with base::text::TrimSpace on inputs that mix Unicode white space with
  // invalid UTF-8.
  for (const char* s : {"", " ", "\u00a0", "a", " a ", "\u3000a\u3000", "a\xC2", "\xA0", "a\xC2\xA0",
                        "\xE3\x80\x80\xE3\x80\x80", "x\x80\xE3\x80\x80", "\xF0\x9F\x98\x80 ",
                        " \x80\x80\x80\x80", "\xE2\x80\xA8\xE2\x80\xA9", "\t\n\v\f\r\x85"}) {
    EXPECT_EQ(trimSpace(s), base::text::TrimSpace(s)) << s;
  }
}

// --- DetectFlaws

TEST(DetectFlaws, AbsentHypothesisGivesSixFlaws) {
  // Idea and Statement are never read, so filling them does not change the six flaws.
  EXPECT_EQ(codes(DetectFlaws(nullptr)), kSixMissing);
  Hypothesis h;
  EXPECT_EQ(codes(DetectFlaws(&h)), kSixMissing);
  h.Idea = "Keelame energiajoogid";
  h.Statement = "Kui teeme X, siis Y";
  EXPECT_EQ(codes(DetectFlaws(&h)), kSixMissing);  // Idea and Statement play no part
}

TEST(DetectFlaws, TextsOfTheTable) {
  // Pins the exact texts. The four gaps in problem, result, cause and target are "kõrge", the
  // baseline is "keskmine" and the period is "madal". The baseline flaw points at "alternatiivid",
  // not at a key of its own.
  const std::vector<Flaw> want = {
      {"probleem-puudub", "Probleem on kirjeldamata", "Ilma probleemita ei saa kontrollida, kas sekkumine on õige.",
       "probleem", "kõrge"},
      {"tulemus-puudub", "Soovitud tulemus puudub", "Pole selge, mis peaks muutuma.", "tulemus", "kõrge"},
      {"pohjus-puudub", "Põhjuslik mehhanism puudub",
       "Kirjelda, miks probleem tekib ja kuidas sekkumine seda mõjutab.", "pohjus", "kõrge"},
      {"sihtruhm-puudub", "Sihtrühm puudub",
       "Määra, keda muudatus otseselt puudutab, et mõjusid ja osapooli saaks hinnata.", "sihtruhm", "kõrge"},
      {"ajaperiood-puudub", "Ajaperiood puudub",
       "Millal peaks mõju avalduma? Ilma ajata ei saa stsenaariume võrrelda.", "ajaperiood", "madal"},
      {"baasstsenaarium-puudub", "Baasstsenaarium on sõnastamata",
       "Kirjelda ka olukorda, kus midagi ei muudeta, ja vähem koormavat alternatiivi.", "alternatiivid",
       "keskmine"},
  };
  EXPECT_EQ(DetectFlaws(nullptr), want);

  Hypothesis h = full();
  // Problem and result get the same solution-like text, and the cause gets a short text. The four
  // content flaws follow the field order of the rules. Missing-field flaws do not appear, because
  // every field is given. An empty label is accepted.
  Set(h, "probleem", "Kehtestada energiajookide müügikeeld alaealistele", "");
  Set(h, "tulemus", "Kehtestada energiajookide müügikeeld alaealistele", "");
  Set(h, "pohjus", "Lühike", "");
  const std::vector<Flaw> want2 = {
      {"lahendus-enne-probleemi", "Lahendus enne probleemi",
       "Probleemi kirjeldus algab lahendusega. Sõnasta, mis on praegu valesti, mitte mida teha.", "probleem",
       "kõrge"},
      {"eesmark-vordub-probleemiga", "Eesmärk ja probleem on segi",
       "Soovitud tulemus kordab probleemi. Kirjelda, milline olukord peaks olema pärast muudatust.", "tulemus",
       "keskmine"},
      {"moodik-puudub", "Mõõdetav tulemus puudub",
       "Lisa mõõdik (nt osakaal, juhtude arv) ja sihttase, et mõju saaks hiljem kontrollida.", "tulemus",
       "keskmine"},
      {"pohjuslikkus-pohjendamata", "Põhjuslikkus on põhjendamata",
       "Põhjus on nimetatud, kuid toimemehhanism (kuidas X mõjutab Y-it) jääb lahti.", "pohjus", "keskmine"},
  };
  EXPECT_EQ(DetectFlaws(&h), want2);
}

TEST(DetectFlaws, FullHypothesisHasNone) {
  Hypothesis h = full();
  EXPECT_TRUE(DetectFlaws(&h).empty());
}

// Every field receives the same placeholder, and each placeholder form gives the same six flaws.
TEST(DetectFlaws, PlaceholdersCountAsMissing) {
  Hypothesis h;
  for (const FieldKey& k : FieldOrder()) Set(h, k, "  Täpsustamata, vajab andmeid ", "POLE ANDMEID");
  EXPECT_EQ(codes(DetectFlaws(&h)), kSixMissing);
  for (const FieldKey& k : FieldOrder()) Set(h, k, " - ", "POLE ANDMEID");
  EXPECT_EQ(codes(DetectFlaws(&h)), kSixMissing);
  for (const FieldKey& k : FieldOrder()) Set(h, k, "Pole teada.", "POLE ANDMEID");
  EXPECT_EQ(codes(DetectFlaws(&h)), kSixMissing);
  // '--', '–' and 'Teadmata' are given: problem and result then fail on content rules.
  for (const char* given : {"--", "–"}) {
    for (const FieldKey& k : FieldOrder()) Set(h, k, given, "POLE ANDMEID");
    EXPECT_EQ(codes(DetectFlaws(&h)),
              (std::vector<std::string>{"moodik-puudub", "pohjuslikkus-pohjendamata", "baasstsenaarium-puudub"}))
        << given;
  }
  // 'Teadmata' is a word of four or more letters: problem and result are the same, similarity 1.
  for (const FieldKey& k : FieldOrder()) Set(h, k, "Teadmata", "POLE ANDMEID");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"eesmark-vordub-probleemiga", "moodik-puudub",
                                                              "pohjuslikkus-pohjendamata", "baasstsenaarium-puudub"}));
}

// Solution words are searched only in firstWords of the problem with a limit of four.
TEST(DetectFlaws, SolutionInFirstFourWords) {
  Hypothesis h = full();
  Set(h, "probleem", "Kehtestada energiajookide müügikeeld alaealistele", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi"}));
  // The first solution word stands fifth: not flagged.
  Set(h, "probleem", "Noored tarbivad liiga palju energiajooke, tuleks keelata", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // Tabs, a newline and a no-break space collapse, so "ei" is the fourth word. "maksa" is fifth
  // and is never searched, even though it contains "maks".
  Set(h, "probleem", "Liiga\t\n palju\u00a0 noori  ei maksa", "");  // fourth word "ei", fifth "maksa"
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "probleem", "Liiga\t\n palju\u00a0 noori  maksavad", "");  // fourth word holds "maks"
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi"}));
}

// Because firstWords joins with single spaces, "LOO\t\tregister" becomes "loo register" and
// matches.
TEST(DetectFlaws, LooNeedsAFollowingSpace) {
  Hypothesis h = full();
  Set(h, "probleem", "Loo uus register", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi"}));
  Set(h, "probleem", "Loo", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "probleem", "LOO\t\tregister", "");  // the words are joined by one space
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi"}));
  // "loo" is the last kept word, so no space follows it in the joined text and it does not match.
  Set(h, "probleem", "Üks kaks kolm loo viis", "");  // "loo" is the fourth and last word kept
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "probleem", "Üks kaks loo neli", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi"}));
}

// The repeat rule needs similarity above 0.6. Here the problem has {noorte, energiajookide,
// tarbimine} and the result adds "väheneb", giving 3/4 = 0.75.
TEST(DetectFlaws, ResultRepeatsProblem) {
  Hypothesis h = full();
  Set(h, "probleem", "Noorte energiajookide tarbimine", "");
  Set(h, "tulemus", "noorte ENERGIAJOOKIDE tarbimine väheneb", "");  // 3 of 4: 0.75
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"eesmark-vordub-probleemiga"}));
  // Identical text gives 1. It also holds no digit or measure word, so moodik-puudub fires as
  // well.
  Set(h, "tulemus", "Noorte energiajookide tarbimine", "");  // the same text: 1, and no measure
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"eesmark-vordub-probleemiga", "moodik-puudub"}));
  // Three of four shared words each side: 3 / 5 = 0.6, not greater.
  Set(h, "probleem", "aaaa bbbb cccc dddd", "");
  // 3/5 = 0.6 is not above the threshold. The "5" supplies the measure.
  Set(h, "tulemus", "aaaa bbbb cccc eeee 5", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // Only words shorter than four characters: similarity 0.
  Set(h, "probleem", "see on 15 %", "");
  Set(h, "tulemus", "see on 15 %", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // Never together with a missing problem or result.
  Set(h, "probleem", "Täpsustamata", "");
  Set(h, "tulemus", "Täpsustamata", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"probleem-puudub", "tulemus-puudub"}));
}

TEST(DetectFlaws, ResultNeedsAMeasure) {
  Hypothesis h = full();
  // The ASCII digits in "2030" count as a measure.
  Set(h, "tulemus", "vähem tarbijaid 2030. aastaks", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // There is no digit, so a listed measure word must match here.
  Set(h, "tulemus", "tarbimine väheneb", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "tulemus", "parem tervis", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"moodik-puudub"}));
  Set(h, "tulemus", "parem tervis \u0663", "");  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"moodik-puudub"}));
  // Upper-case text still matches a measure word once it is lower-cased.
  Set(h, "tulemus", "PAREM TERVIS JA KASVAB", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
}

TEST(DetectFlaws, CauseLengthThreshold) {
  // The cause must reach 40 characters counted per code point. 39 "ä" (78 bytes) are still
  // flagged, and adding one "ö" to reach 40 passes.
  Hypothesis h = full();
  std::string s39, s40;
  for (int i = 0; i < 39; ++i) s39 += "ä";
  s40 = s39 + "ö";
  Set(h, "pohjus", s39, "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"pohjuslikkus-pohjendamata"}));
  Set(h, "pohjus", s40, "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // Each invalid byte counts as one character.
  Set(h, "pohjus", std::string(39, '\xFF'), "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"pohjuslikkus-pohjendamata"}));
  Set(h, "pohjus", std::string(40, '\xFF'), "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  // Trimmed before counting.
  Set(h, "pohjus", "   " + s39 + "   ", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"pohjuslikkus-pohjendamata"}));
  // A causal word passes at any length.
  Set(h, "pohjus", "sest", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "pohjus", "SEETÕTTU", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
}

// The alternatives pass when they contain "baasstsenaarium" or "muudatust ei tehta", in any letter
// case. The phrase needs exactly one space between its words.
TEST(DetectFlaws, Baseline) {
  Hypothesis h = full();
  Set(h, "alternatiivid", "Baasstsenaarium: jätkub praegune olukord", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "alternatiivid", "Kui MUUDATUST EI TEHTA, jätkub praegune olukord", "");
  EXPECT_TRUE(DetectFlaws(&h).empty());
  Set(h, "alternatiivid", "Teavituskampaania", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"baasstsenaarium-puudub"}));
  Set(h, "alternatiivid", "muudatust  ei tehta", "");  // two spaces
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"baasstsenaarium-puudub"}));
}

TEST(DetectFlaws, RuleOrder) {
  // A "-" alternative counts as missing, so the baseline flaw fires. A result without a measure
  // adds moodik-puudub after the problem flaw.
  Hypothesis h = full();
  Set(h, "probleem", "", "");
  Set(h, "tulemus", "parem tervis", "");
  Set(h, "alternatiivid", "-", "");
  EXPECT_EQ(codes(DetectFlaws(&h)),
            (std::vector<std::string>{"probleem-puudub", "moodik-puudub", "baasstsenaarium-puudub"}));
  // A solution word within the first four words flags the problem. Lower-case "pole teada" makes
  // the period missing.
  Set(h, "probleem", "Keelata müük", "");
  Set(h, "tulemus", "", "");
  Set(h, "ajaperiood", "pole teada", "");
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"lahendus-enne-probleemi", "tulemus-puudub",
                                                              "ajaperiood-puudub", "baasstsenaarium-puudub"}));
}

// Every field holds invalid UTF-8 around "t\xC3\xA4p". That text is not a placeholder, so the
// problem counts as given, while the missing baseline marker still fires.
TEST(DetectFlaws, InvalidUtf8NeverFails) {
  Hypothesis h;
  for (const FieldKey& k : FieldOrder()) h.Fields[k] = Field{k, "\xC3\x28 \xE2\x82 \xF0\x9F\x98 \xFF\xFE t\xC3\xA4p", ""};
  const auto flaws = DetectFlaws(&h);
  EXPECT_FALSE(flaws.empty());
  EXPECT_TRUE(has(flaws, "baasstsenaarium-puudub"));
  EXPECT_FALSE(has(flaws, "probleem-puudub"));
}

// Keys are matched byte for byte. Fields stored under "Probleem" or " probleem" are ignored, and
// "probleem" is reported missing.
TEST(DetectFlaws, FieldKeysAreExact) {
  Hypothesis h = full();
  // A key that differs in letter case or by a space is another field: the rule sees "probleem" missing.
  const std::string text = Get(h, "probleem");
  h.Fields.erase("probleem");
  h.Fields["Probleem"] = Field{"Probleem", text, ""};
  h.Fields[" probleem"] = Field{" probleem", text, ""};
  EXPECT_EQ(codes(DetectFlaws(&h)), (std::vector<std::string>{"probleem-puudub"}));
}

}  // namespace
}  // namespace core::hypothesis
