/*
 * Turns a free-text policy idea into a complete analysis without a language model, using keyword
 * stems and RE2 patterns. ReadIdea reads the idea once into a Reading: its sentences, measure,
 * cause, figures, effect share, time frame and age group. The stages then fill one shared Analysis
 * in a fixed order. HypothesisStage writes the fields and target that QuestionStage reads.
 * ScenarioStage writes the intervention description that AssessmentStage reads. BuildByRules runs
 * the stages and then Recompute, and Build adds a model-call entry that carries the prompt hash.
 * CheckIdea and FirstControl screen raw input before any of this runs.
 */
#include "server/rules/builder.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/analysis/prompts.h"
#include "core/base/digest.h"
#include "core/base/text.h"
#include "core/guard/screen.h"
#include "core/hypothesis/hypothesis.h"

namespace server {
namespace {

namespace text = core::base::text;
using core::hypothesis::FieldKey;
using core::provenance::Label;

// Written into each hypothesis field the idea leaves open, labelled "POLE ANDMEID", and used as
// the intervention's mechanism.
constexpr std::string_view kUnspecified = "Täpsustamata";

// The first n characters of s, with "…" when something was cut.
std::string cutChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::Decode(s, i);
    ++count;
  }
  // n counts characters rather than bytes, relying on Decode to move i forward by one character,
  // so a letter such as "õ" is never split. If the loop reaches the end, s fits and is returned
  // whole with no "…". With n = 80 and a 100-character title, the first 80 characters are kept,
  // trailing space is trimmed and "…" is appended.
  if (i >= s.size()) return std::string(s);
  return std::string(text::TrimSpace(s.substr(0, i))) + "…";
}

// The idea's sentences, trimmed, empty ones left out.
std::vector<std::string_view> sentences(std::string_view idea) {
  std::vector<std::string_view> out;
  re2::StringPiece rest(idea.data(), idea.size());
  re2::StringPiece m;
  while (!rest.empty() && core::analysis::SentencePattern().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // An empty match would leave rest unchanged and loop forever, so the scan stops there.
    if (m.empty()) break;
    std::string_view sv = text::TrimSpace(std::string_view(m.data(), m.size()));
    if (!sv.empty()) out.push_back(sv);
    // Drops everything up to the end of the match, including any text skipped before it.
    rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
  }
  return out;
}

// Every whole match of a pattern, left to right.
std::vector<std::string> matches(const re2::RE2& re, std::string_view s) {
  std::vector<std::string> out;
  re2::StringPiece rest(s.data(), s.size());
  re2::StringPiece m;
  // Searches unanchored with one submatch slot, so m holds the whole match. Each later search
  // starts after the previous match.
  while (!rest.empty() && re.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
    if (m.empty()) break;
    out.emplace_back(m.data(), m.size());
    rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
  }
  return out;
}

// Word stems that mark the sentence naming the measure.
constexpr std::string_view kMeasureStems[] = {"keel", "kohust", "toetus", "toeta", "maks", "piira", "trahv",
                                              "nõue", "nõud", "teenus", "hüvitis", "kehtest", "luba", "litsents",
                                              "register", "aktsiis", "tasu"};

// field is the hypothesis field key the question serves, text is the question, and why is the
// reason shown with it.
struct Ask {
  std::string_view field, text, why;
};

// One clarifying question per field key, most important first.
constexpr Ask kAsks[] = {
    {"pohjus", "Miks probleem tekib ja kuidas kavandatav muudatus seda põhjust mõjutab?",
     "Ilma toimemehhanismita ei saa hinnata, kas sekkumine toimib."},
    {"tulemus", "Mis peaks muutuma ja millise mõõdikuga seda mõõdetakse?",
     "Mõõdik on vajalik, et mõju saaks hiljem kontrollida."},
    {"sihtruhm", "Keda muudatus otseselt puudutab ja mis vanuses on sihtrühm?",
     "Sihtrühma vanusevahemikust sõltub rahvastikuarvutus."},
    {"sekkumine", "Mida täpselt muudetakse: kas kehtestatakse kohustus, keeld, toetus või teenus?",
     "Sekkumise liigist sõltuvad järgimine ja mõju ulatus."},
    {"ajaperiood", "Millise aja jooksul peaks mõju avalduma?", "Ajaperiood määrab prognoosi pikkuse."},
    {"eeldused", "Mis peab tõeks osutuma, et muudatus toimiks?", "Eeldused on prognoosi kõige tundlikum osa."},
    {"probleem", "Mis on praegu valesti ja kuidas see avaldub?",
     "Probleemi kirjeldus peab olema lahendusest eraldi, et lahendust saaks kontrollida."},
    {"alternatiivid", "Milline vähem koormav lahendus võiks sama eesmärgi saavutada?",
     "Alternatiivide võrdlus näitab, kas sekkumine on proportsionaalne."},
    {"lahtised", "Milliseid andmeid on vaja, et hinnangut täpsustada?",
     "Puuduvad andmed suurendavad hinnangu ebakindlust."},
};

// Builds a percent assumption: value, half-width of its uncertainty range, bounds and slider step,
// labelled "EELDUS". Values are fractions (0.2 for 20 %). Callers override Unit or Label
// afterwards where they need to.
core::scenario::Assumption assumption(std::string key, std::string title, double value, double half, double min,
                                      double max, double step, std::string basis) {
  core::scenario::Assumption a;
  a.Key = std::move(key);
  a.Title = std::move(title);
  a.Unit = "%";
  a.Value = value;
  a.Half = half;
  a.Min = min;
  a.Max = max;
  a.Step = step;
  a.Basis = std::move(basis);
  a.Label = Label("EELDUS");
  return a;
}

// A rule-based party of medium strength.
core::stakeholder::Party party(std::string id, std::string name, std::string_view kind, std::string change,
                               std::string impact, std::string why, std::string ask) {
  core::stakeholder::Party p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = core::stakeholder::Kind(kind);
  p.Change = std::move(change);
  p.Impact = std::move(impact);
  p.Why = std::move(why);
  p.Ask = std::move(ask);
  p.Strength = core::stakeholder::Strength("keskmine");
  p.Label = Label("REEGEL");
  return p;
}

// A number written with a decimal comma or point.
double number(std::string_view s) {
  // Keeps the leading run of digits, points and commas, turning commas into points, and stops at
  // the first other character. For example "12,5%" becomes "12.5" and then 12.5. A figure that
  // does not start with a digit leaves t empty, which strtod reads as 0.
  std::string t;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') t.push_back(c == ',' ? '.' : c);
    else break;
  }
  return std::strtod(t.c_str(), nullptr);
}

// Lower-case words of a text, cut at white space.
std::vector<std::string> lowerWords(std::string_view s) {
  std::vector<std::string> out;
  // Splits at white space and lower-cases each word, so stem tests are case-blind.
  for (auto w : text::SplitSpace(s)) out.push_back(text::ToLower(w));
  return out;
}

// Tests by prefix, so a stem covers inflected forms: "vähendada" starts with "vähend". Stems may
// be any range of values convertible to string_view.
template <class Stems>
bool startsWithAny(std::string_view w, const Stems& stems) {
  return std::any_of(std::begin(stems), std::end(stems), [&](std::string_view s) { return w.starts_with(s); });
}

// Words that say a quantity goes down, and words that say it goes up.
constexpr std::string_view kDown[] = {"vähend", "vähene", "vähem", "kahan", "lange",  "langu",
                                      "alanda", "alane",  "kärpi", "madalam", "võrra"};
// A figure with words from both lists nearby counts as no reduction (see changeWordNear).
constexpr std::string_view kUp[] = {"suurend", "suurene", "kasva", "kasvu", "tõus", "tõst", "rohkem", "kõrgem"};

// The words around a figure in its sentence that may name its change: three before, three after.
bool changeWordNear(std::string_view sentence, size_t at, size_t len) {
  // at and len are byte offsets of the figure inside sentence, so the figure itself falls in
  // neither word list.
  auto before = lowerWords(sentence.substr(0, at));
  auto after = lowerWords(sentence.substr(at + len));
  // Keeps at most the last three words before the figure; when there are fewer, all of them are
  // kept.
  std::vector<std::string> near(before.size() > 3 ? before.end() - 3 : before.begin(), before.end());
  near.insert(near.end(), after.begin(), after.begin() + static_cast<long>(std::min<size_t>(3, after.size())));
  bool down = false, up = false;
  for (auto& w : near) {
    // Leading punctuation ("(vähendada") does not hide the word.
    size_t k = 0;
    while (k < w.size() && std::ispunct(static_cast<unsigned char>(w[k]))) ++k;
    std::string_view v = std::string_view(w).substr(k);
    down = down || startsWithAny(v, kDown);
    up = up || startsWithAny(v, kUp);
  }
  // True only for a reduction word with no growth word nearby. "vähendada 20%" and "30% võrra"
  // give true, "suurendada 20%" gives false, and "vähendada 20% kasvu" gives false.
  return down && !up;
}

// The text after a match, without leading white space.
std::string_view restAfter(std::string_view s, const re2::StringPiece& m) {
  // m must point into s, because the offset is taken from the pointer difference.
  return text::TrimSpace(s.substr(static_cast<size_t>(m.data() + m.size() - s.data())));
}

// Words after "üle N" that make N an age.
bool ageWordFollows(std::string_view rest) {
  // A number followed by nothing or by punctuation counts as an age ("üle 65." or "üle 65, …").
  // Otherwise only the first 12 bytes are lower-cased and tested against the age stems, so "üle 50
  // protsendi" is rejected.
  if (rest.empty() || std::ispunct(static_cast<unsigned char>(rest[0]))) return true;
  const std::string w = text::ToLower(rest.substr(0, std::min<size_t>(rest.size(), 12)));
  static constexpr std::string_view kAgeWords[] = {"aasta", "a.", "eaka", "vanus", "vanad", "vanemad"};
  return startsWithAny(w, kAgeWords);
}

// The oldest age an age range may name (core::source::AgeRange::Valid).
constexpr int kOldest = 99;

// Tries three forms in order, and the first that succeeds sets the ages and returns: a stated
// range, then "üle N", then "alla N". A form that matches but fails its checks falls through to
// the next one.
void readAges(std::string_view idea, Reading& r) {
  const re2::StringPiece t(idea.data(), idea.size());
  // A stated range: "7–9-aastased", "18–24-aastaste", "vanuses 18–24".
  static const re2::RE2 range(
      R"((?:^|\D)((\d{1,3})\s*[–-]\s*(\d{1,3})\s*-?\s*aasta\pL*)|(vanuses\s+(\d{1,3})\s*[–-]\s*(\d{1,3})))");
  // Seven slots: the whole match and six groups. Groups 1–3 belong to the "-aasta" form and 4–6 to
  // the "vanuses" form. The leading (?:^|\D) keeps the lower end from starting inside a longer
  // number.
  re2::StringPiece m[7];
  if (range.Match(t, 0, idea.size(), re2::RE2::UNANCHORED, m, 7)) {
    // Group 1 is set only when the first alternative matched, which decides which group triple to
    // read.
    const bool first = m[1].data() != nullptr;
    const int lo = std::atoi(std::string(first ? m[2] : m[5]).c_str());
    const int hi = std::atoi(std::string(first ? m[3] : m[6]).c_str());
    // A reversed range or one above 99 is ignored, and the later forms are tried.
    if (lo <= hi && hi <= kOldest) {
      r.aged = r.agesStated = true;
      r.ages = {lo, hi};
      r.agesText = std::string(first ? m[1] : m[4]);
      return;
    }
  }
  // "üle 65": older than 65.
  static const re2::RE2 over(R"((?i)üle\s+(\d{1,3}))");
  re2::StringPiece rest = t;
  // Walks each "üle N" in turn. In "üle 50 euro … üle 65 aasta", the first is skipped because no
  // age word follows it, and the second gives 66–99.
  while (over.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, m, 2)) {
    const int n = std::atoi(std::string(m[1]).c_str());
    // n + 1 <= 99 limits N to 98, so "üle 65" gives {66, 99}.
    if (n + 1 <= kOldest && ageWordFollows(restAfter(idea, m[0]))) {
      r.aged = r.agesStated = true;
      r.ages = {n + 1, kOldest};
      r.agesText = std::string(m[0].data(), m[0].size());
      return;
    }
    // Continues the search after this match so the same "üle N" is not found again.
    rest.remove_prefix(static_cast<size_t>(m[0].data() + m[0].size() - rest.data()));
  }
  // "alla 18": 17 and below; the youngest age is the rule's assumption, four years below.
  // (Not when more digits follow: "alla 100 euro" names no age.)
  if (core::analysis::UnderAgePattern().Match(t, 0, idea.size(), re2::RE2::UNANCHORED, m, 2)) {
    const int limit = std::atoi(std::string(m[1]).c_str());
    const std::string_view after = idea.substr(static_cast<size_t>(m[0].data() + m[0].size() - idea.data()));
    // A limit of 0 is refused, since the range would end at -1.
    if (limit >= 1 && (after.empty() || !std::isdigit(static_cast<unsigned char>(after[0])))) {
      r.aged = true;
      // "alla 18" gives {13, 17} and "alla 3" gives {0, 2}. agesStated stays false, which marks
      // the lower bound as assumed.
      r.ages = {std::max(0, limit - 5), limit - 1};
      r.agesText = "alla " + std::to_string(limit);
    }
  }
}

}  // namespace

std::string FirstControl(std::string_view s, bool lines) {
  // Formats a byte as "U+00" followed by its hex digits. For a C1 character, the byte passed is
  // the continuation byte, which equals the code point.
  auto name = [](unsigned char c) {
    std::string out = "U+00";
    core::base::AppendHex(out, c, true);
    return out;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      // With lines, a tab, a line feed and a carriage return immediately followed by a line feed
      // are allowed. A lone carriage return, or any control when lines is false, is reported.
      bool text = lines && (b == '\t' || b == '\n' || (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
      if (!text) return name(b);
    } else if (b == 0xC2 && i + 1 < s.size()) {
      // 0xC2 only ever leads a character, so the next byte names it.
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      // U+0080–U+009F are encoded in UTF-8 as 0xC2 0x80 to 0xC2 0x9F.
      if (next >= 0x80 && next <= 0x9F) return name(next);
    }
  }
  return "";
}

// Works in order: trim (its error passes through unchanged), length, control characters, then
// Sanitize. Length is counted in characters after trimming, so outer white space never counts
// toward the limit, and the error message reports the count that was sent.
core::base::Result<std::string> CheckIdea(std::string_view idea) {
  auto trimmed = core::analysis::TrimIdea(idea);
  if (!trimmed.ok()) return trimmed.error();
  size_t n = text::CountChars(*trimmed);
  if (n > core::analysis::kMaxIdeaChars) {
    return core::base::Error{std::string(core::analysis::kIdeaTooLong) + ", saadeti " + std::to_string(n) + "."};
  }
  if (auto c = FirstControl(*trimmed, true); !c.empty()) {
    return core::base::Error{"Idees on lubamatu juhtmärk " + c +
                             ": lubatud on tavaline tekst, reavahetused ja tabulaatorid."};
  }
  return text::Sanitize(*trimmed);
}

// A digest that returns nothing, or an empty result, is treated as a failure.
std::optional<std::string> PromptHash(Digest digest) {
  auto d = digest(core::analysis::JoinedPrompt());
  if (!d || d->empty()) return std::nullopt;
  return "sha256:" + core::base::Hex(*d);
}

// Every single-valued field keeps the first sentence or match that qualifies. Later sentences
// never overwrite it.
Reading ReadIdea(std::string_view idea) {
  Reading r;
  for (auto s : sentences(idea)) r.sentences.emplace_back(s);
  for (const auto& s : r.sentences) {
    const std::string lower = text::ToLower(s);
    // Stems are searched as substrings of the lower-cased sentence, so inflected forms such as
    // "maksu" or "keelata" also match.
    if (r.measure.empty() &&
        std::any_of(std::begin(kMeasureStems), std::end(kMeasureStems),
                    [&](std::string_view stem) { return lower.find(stem) != std::string::npos; })) {
      r.measure = s;
    }
    if (r.cause.empty()) {
      // The reason from its conjunction on ("sest see kahjustab und").
      for (std::string_view word : {" sest ", " kuna "}) {
        size_t at = s.find(word);
        // A sentence that opens with the conjunction has no leading space before it, so its
        // lower-cased start is tested without the space.
        if (lower.starts_with(word.substr(1))) at = 0;  // "Kuna noored …, tuleks …"
        if (at != std::string::npos) {
          // The cause starts at the conjunction: "Tuleb keelata, sest see kahjustab und." gives
          // "sest see kahjustab und" once the trim and the end-punctuation loop have run.
          std::string c(text::TrimSpace(std::string_view(s).substr(at)));
          while (!c.empty() && (c.back() == '.' || c.back() == '!' || c.back() == '?')) c.pop_back();
          r.cause = c;
          break;
        }
      }
      // When neither conjunction appears, a sentence containing "tõttu" or "põhjusel" becomes the
      // cause as a whole.
      if (r.cause.empty() && (lower.find("tõttu") != std::string::npos || lower.find("põhjusel") != std::string::npos)) {
        r.cause = s;
      }
    }
  }
  // Figures are taken from the whole idea, not sentence by sentence, and appear in the order they
  // occur.
  r.figures = matches(core::analysis::NumberWithUnitPattern(), idea);

  // A share next to a word of reduction, in its sentence.
  for (const auto& s : r.sentences) {
    // Only the first qualifying share in the idea becomes the effect.
    if (r.effect > 0) break;
    re2::StringPiece rest(s.data(), s.size());
    re2::StringPiece m;
    while (core::analysis::NumberWithUnitPattern().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
      const std::string_view f(m.data(), m.size());
      // The figure's byte offset within its sentence, which changeWordNear needs to split the
      // words before and after it.
      const size_t at = static_cast<size_t>(m.data() - s.data());
      // Advances before the checks below, so the continue cannot revisit the same figure.
      rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
      if (f.find('%') == std::string_view::npos && f.find("protsenti") == std::string_view::npos) continue;
      // "30%" gives 0.3. Shares of 0, or above 100 %, are rejected by the range test.
      const double v = number(f) / 100;
      if (v > 0 && v <= 1 && changeWordNear(s, at, f.size())) {
        r.effect = v;
        r.effectText = std::string(f);
        r.effectSentence = s;
        break;
      }
    }
  }

  // A target year, else a period in years.
  const re2::StringPiece t(idea.data(), idea.size());
  // Two word orders: "aastaks 2030" fills group 1, and "2030. aastaks" or "2030. aasta lõpuks"
  // fills group 2. Only the first match in the idea is used.
  static const re2::RE2 target(
      R"((?i)aasta(?:ks|ni)\s+((?:19|20)\d\d)|((?:19|20)\d\d)\.?\s*aasta(?:ks|ni|\s+lõpuks|\s+lõpuni))");
  re2::StringPiece m[3];
  if (target.Match(t, 0, idea.size(), re2::RE2::UNANCHORED, m, 3)) {
    r.targetYear = std::atoi(std::string(m[1].data() != nullptr ? m[1] : m[2]).c_str());
    r.timeText = std::string(m[0].data(), m[0].size());
  } else {
    static const re2::RE2 period(
        R"((\d{1,2})\s*(?:aasta(?:\s+jooksul|\s+pärast|\s+vältel|\s+möödudes|ga)|a\.\s+jooksul))");
    if (period.Match(t, 0, idea.size(), re2::RE2::UNANCHORED, m, 2)) {
      const int n = std::atoi(std::string(m[1]).c_str());
      // Periods outside 1–15 years are ignored, which leaves years at 0.
      if (n >= 1 && n <= 15) {
        r.years = n;
        r.timeText = std::string(m[0].data(), m[0].size());
      }
    }
  }
  readAges(idea, r);
  return r;
}

// Takes the year of the last entry in table.years.
int BaseYear(const PopulationTable& table, core::base::Time now) {
  if (!table.years.empty()) return static_cast<int>(table.years.rbegin()->first);
  // Flooring the Unix seconds to whole days gives the UTC calendar date, and its year is returned.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(now.unix_seconds)));
  return static_cast<int>(std::chrono::year_month_day(days).year());
}

void GuardStage(core::analysis::Analysis& a) {
  // What the guard finds is kept and told to the user; the text stays data and
  // changes nothing else.
  a.Injection = core::guard::Screen(a.Idea);
  // Clears any earlier notice, so a clean idea leaves Notice empty. BuildByRules later sets Notice
  // from core::analysis::Notice.
  a.Notice.clear();
  if (a.Injection.empty()) return;
  std::vector<std::string> kinds;
  for (const auto& f : a.Injection) {
    // Removes repeated kinds while keeping first-seen order. Findings of kinds A, B, A list as "A,
    // B".
    if (std::find(kinds.begin(), kinds.end(), f.Kind) == kinds.end()) kinds.push_back(f.Kind);
  }
  std::string list;
  for (const auto& k : kinds) list += (list.empty() ? "" : ", ") + k;
  a.Notice = "Idees leiti tekst, mis meenutab katset anda süsteemile juhiseid (" + list +
             "). Seda käsitleti ainult andmetena; kontrolli sisendit.";
}

void HypothesisStage(core::analysis::Analysis& a, const Reading& r, int baseYear) {
  // Uses the whole idea when no sentence was found.
  std::string first = r.sentences.empty() ? a.Idea : r.sentences[0];
  while (!first.empty() && (first.back() == '.' || first.back() == '!' || first.back() == '?')) first.pop_back();
  a.Title = cutChars(text::TrimSpace(first), 80);

  auto& h = a.Hypothesis;
  h.Idea = a.Idea;
  h.Statement = a.Idea;
  // Every field is written through core::hypothesis::Set with a provenance label: "KASUTAJA" for
  // text from the idea, "REEGEL" for rule-made text, "POLE ANDMEID" for unspecified.
  auto set = [&](std::string_view key, std::string_view value, std::string_view label) {
    core::hypothesis::Set(h, FieldKey(key), value, Label(label));
  };
  auto unspecified = [&](std::string_view key) { set(key, kUnspecified, "POLE ANDMEID"); };
  set("probleem", a.Idea, "KASUTAJA");
  if (r.cause.empty()) {
    unspecified("pohjus");
  } else {
    set("pohjus", r.cause, "KASUTAJA");
  }
  if (r.effect > 0) {
    set("tulemus", r.effectSentence, "KASUTAJA");
  } else {
    unspecified("tulemus");
  }
  unspecified("lahtised");
  set("alternatiivid",
      "Baasstsenaarium: muudatust ei tehta ja praegune olukord jätkub. Vähem koormav alternatiiv on veel "
      "sõnastamata.",
      "REEGEL");

  // Target group.
  a.AgeBased = r.aged;
  // An idea with no age group gets a default-constructed range.
  a.Target = r.aged ? r.ages : core::source::AgeRange{};
  if (!r.aged) {
    a.TargetText.clear();
    unspecified("sihtruhm");
  } else if (r.agesStated) {
    // The quoted passage is followed by the normalised range, as in "7–9-aastased (vanus …)".
    a.TargetText = r.agesText + " (vanus " + a.Target.String() + ")";
    set("sihtruhm", a.TargetText, "KASUTAJA");
  } else {
    // For "alla 18", Max is 17, so the text reads "Alla 18-aastased". It is labelled "REEGEL"
    // because the lower bound is assumed. AssessmentStage detects this case by the "Alla " prefix.
    a.TargetText = "Alla " + std::to_string(a.Target.Max + 1) + "-aastased (vanus " + a.Target.String() +
                   "; alampiir on reegli eeldus)";
    set("sihtruhm", a.TargetText, "REEGEL");
  }

  if (r.measure.empty()) {
    unspecified("sekkumine");
  } else {
    set("sekkumine", r.measure, "REEGEL");
  }

  // Time frame: a target year counts from the base year.
  a.Horizon = 5;
  if (r.targetYear > 0) {
    // The target year counts from baseYear. With base 2024, target 2030 gives 6, target 2020 is
    // clamped to 1 and target 2050 is clamped to 15.
    a.Horizon = std::clamp(r.targetYear - baseYear, 1, 15);
    set("ajaperiood",
        "Aastaks " + std::to_string(r.targetYear) + " (" + std::to_string(a.Horizon) + " a alates " +
            std::to_string(baseYear) + ")",
        "KASUTAJA");
  } else if (r.years > 0) {
    a.Horizon = r.years;
    set("ajaperiood", std::to_string(a.Horizon) + " aasta jooksul", "KASUTAJA");
  } else {
    unspecified("ajaperiood");
  }

  if (r.figures.empty()) {
    unspecified("eeldused");
  } else {
    std::string list;
    // Joins every figure in the idea with ", ".
    for (const auto& f : r.figures) list += (list.empty() ? "" : ", ") + f;
    set("eeldused", "Idees nimetatud arvud, mida tuleb kontrollida: " + list + ".", "REEGEL");
  }
  a.Indicator = "sihtrühma liikmed, keda kirjeldatud probleem puudutab";
}

// Always yields four questions, as long as kAsks holds at least four entries. The first pass takes
// missing fields in kAsks order. The second fills the remaining slots with the earliest asks not
// yet chosen, found by pointer identity. IDs run k1 to k4 in that order.
void QuestionStage(core::analysis::Analysis& a) {
  const auto& h = a.Hypothesis;
  std::vector<const Ask*> chosen;
  for (const auto& q : kAsks) {
    if (chosen.size() < 4 && core::hypothesis::Missing(h, FieldKey(q.field))) chosen.push_back(&q);
  }
  for (const auto& q : kAsks) {
    if (chosen.size() < 4 && std::find(chosen.begin(), chosen.end(), &q) == chosen.end()) chosen.push_back(&q);
  }
  a.Questions.clear();
  for (size_t i = 0; i < chosen.size(); ++i) {
    core::hypothesis::Question q;
    q.ID = "k" + std::to_string(i + 1);
    q.Text = std::string(chosen[i]->text);
    q.Why = std::string(chosen[i]->why);
    q.Field = FieldKey(chosen[i]->field);
    q.Label = Label("REEGEL");
    a.Questions.push_back(std::move(q));
  }
}

void ScenarioStage(core::analysis::Analysis& a, const Reading& r, const PopulationTable& table,
                   core::base::Time now) {
  // Prevalence defaults to 0.2 ± 0.1, and the trend to 0 ± 0.02 per year within ±0.2. Both are
  // fractions, even though their units are shown as percent.
  a.Prevalence = assumption("prevalence", "Probleemi levimus sihtrühmas", 0.2, 0.1, 0, 1, 0.01,
                            "Reeglipõhine lähteeeldus: 20 % ±10 protsendipunkti; täpsusta andmetega.");
  a.Trend = assumption("trend", "Levimuse muutus aastas", 0, 0.02, -0.2, 0.2, 0.005,
                       "Reeglipõhine lähteeeldus: levimus püsib, vahemik ±2 % aastas.");
  a.Trend.Unit = "% aastas";

  core::scenario::Scenario base;
  base.ID = "baas";
  base.Name = "Baasstsenaarium: muudatust ei tehta";
  base.Kind = core::scenario::Kind("baas");
  base.Description = "Praegune olukord jätkub; levimus muutub ainult trendi järgi.";
  base.Mechanism = "Muutust ei ole.";
  base.Ages = a.Target;
  // The baseline has zero effect and zero compliance, with no range, so it shows no change beyond
  // the trend.
  base.Effect = assumption("effect", "Mõju levimusele", 0, 0, 0, 0, 0, "Baasstsenaariumis mõju ei ole.");
  base.Compliance = assumption("compliance", "Järgimine", 0, 0, 0, 0, 0, "Baasstsenaariumis järgimist ei ole.");
  base.TextLabel = Label("REEGEL");
  core::scenario::Scenario act;
  act.ID = "sekkumine";
  act.Name = "Sekkumine: " + a.Title;
  act.Kind = core::scenario::Kind("sekkumine");
  // This description is also the change text AssessmentStage gives the parties, so that stage must
  // run after this one.
  act.Description = r.measure.empty() ? a.Idea : r.measure;
  act.Mechanism = std::string(kUnspecified);
  act.Ages = a.Target;
  if (r.effect > 0) {
    // The idea's share becomes the effect with a ±0.1 range and the label "KASUTAJA". Otherwise
    // the rule default is 0.2.
    act.Effect = assumption("effect", "Mõju levimusele", r.effect, 0.1, 0, 1, 0.05,
                            "Idees: „" + r.effectSentence + "“ (" + r.effectText + "); vahemik ±10 protsendipunkti.");
    act.Effect.Label = Label("KASUTAJA");
  } else {
    act.Effect = assumption("effect", "Mõju levimusele", 0.2, 0.1, 0, 1, 0.05,
                            "Reeglipõhine lähteeeldus: 20 % ±10 protsendipunkti; täpsusta uuringuga.");
  }
  act.Compliance = assumption("compliance", "Järgimine", 0.7, 0.15, 0, 1, 0.05,
                              "Reeglipõhine lähteeeldus: 70 % ±15 protsendipunkti; täpsusta rakendaja hinnanguga.");
  act.TextLabel = Label("REEGEL");
  a.Scenarios = {base, act};

  // Population and sources are reset. They are filled only for an age-based target, by summing the
  // table over the target ages and citing table.meta.
  a.Population = {};
  a.Sources.clear();
  if (a.AgeBased) {
    a.Population = table.Sum(a.Target);
    a.Population.FetchedAt = now.UTC();
    a.Population.CacheNote = "Teenuse käivitamisel laaditud tabel.";
    a.Sources.push_back(table.meta);
  }
}

void AssessmentStage(core::analysis::Analysis& a) {
  // Reads the intervention scenario written by ScenarioStage, falling back to the idea if fewer
  // than two scenarios exist.
  const std::string change = a.Scenarios.size() > 1 ? a.Scenarios[1].Description : a.Idea;
  std::string name = "Täpsustamata sihtrühm";
  std::string why = "Muudatus on suunatud sellele rühmale.";
  if (a.AgeBased) {
    // Reads the "sihtruhm" text HypothesisStage wrote. Only the "alla N" case starts with "Alla ",
    // and that case gets a name and reason stating that the lower bound is assumed.
    const bool under = core::hypothesis::Get(a.Hypothesis, "sihtruhm").starts_with("Alla ");
    name = under ? "Alla " + std::to_string(a.Target.Max + 1) + "-aastased, vanus " + a.Target.String()
                 : "Vanus " + a.Target.String();
    if (under) why = "Muudatus on suunatud sellele rühmale. Vanuse alampiir on reegli eeldus.";
  }
  // Party names carry no brackets of their own: the kind is shown after the
  // name in brackets.
  a.Parties = {
      party("o1", name, "otsene-adressaat", change, "Otsene mõju käitumisele", why,
            "Kuidas muudatus teie igapäevaelu mõjutaks ja mida te teeksite teisiti?"),
      party("o2", "Muudatust rakendav asutus", "rakendaja", change, "Rakendamise ja järelevalve koormus",
            "Asutus viib muudatuse ellu ja kontrollib selle täitmist.",
            "Milliseid ressursse, andmeid ja õigusmuudatusi rakendamine nõuab?"),
  };

  a.Risks.clear();
  a.Risks.push_back({core::risk::Type("andmelunk"),
                     "Levimus, mõju ja järgimine on reeglipõhised lähteeeldused, mitte mõõdetud väärtused.", "kõrge",
                     Label("REEGEL")});
  a.Risks.push_back({core::risk::Type("tundlik-eeldus"),
                     "Tulemus sõltub tugevalt mõju ja järgimise eeldustest; vaata tundlikkuse järjestust.",
                     "keskmine", Label("REEGEL")});
  // The injection risk is added only when GuardStage found something. The two data risks are
  // always present.
  if (!a.Injection.empty()) {
    a.Risks.push_back({core::risk::Type("kuberturve"),
                       "Sisendis leiti katse anda süsteemile juhiseid; seda käsitleti andmetena.", "madal",
                       Label("REEGEL")});
  }
}

core::analysis::Analysis BuildByRules(std::string_view idea, std::string id, core::base::Time now,
                                      const PopulationTable& table) {
  core::analysis::Analysis a;
  a.ID = std::move(id);
  a.Idea = std::string(idea);
  a.CreatedAt = now.UTC();
  // The idea is read once, and this same Reading feeds both HypothesisStage and ScenarioStage.
  const Reading r = ReadIdea(idea);
  GuardStage(a);
  HypothesisStage(a, r, BaseYear(table, now));
  QuestionStage(a);
  ScenarioStage(a, r, table, now);
  AssessmentStage(a);
  // Recompute runs after every stage, since it works on the scenarios, population and assumptions
  // they wrote.
  core::analysis::Recompute(a, now);
  a.Notice = core::analysis::Notice(a);  // figures from the sample table say so at the top
  return a;
}

core::base::Result<core::analysis::Analysis> Build(std::string_view idea, std::string id, core::base::Time now,
                                                   const PopulationTable& table, Digest digest) {
  // The hash is computed first, so a failing digest returns an error before any analysis is built.
  auto hash = PromptHash(digest);
  if (!hash) return core::base::Error{std::string(kNoPromptHash)};
  core::analysis::Analysis a = BuildByRules(idea, std::move(id), now, table);
  core::analysis::ModelCall call;
  call.Purpose = "hüpotees ja mõjuhinnang";
  call.Provider = std::string(kProvider);
  call.Model = std::string(kModel);
  call.PromptHash = std::move(*hash);
  call.PromptVersion = std::string(kPromptVersion);
  call.FallbackReason = std::string(kFallbackReason);
  call.At = now.UTC();
  // Adds exactly one model-call entry, recording the rule builder with its provider, model, prompt
  // version, hash and fallback reason.
  a.ModelCalls.push_back(std::move(call));
  return a;
}

}  // namespace server
