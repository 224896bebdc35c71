/*
 * Turns an idea text into a first rule-based analysis: a title, guard findings, hypothesis fields
 * with provenance labels, target ages, a measure, a horizon and an effect share, four questions,
 * two scenarios, population, parties, risks and a ModelCall record, and then calls Recompute.
 * CheckIdea validates and sanitises the text that Build is meant to receive. PromptHash hashes the
 * joined prompts once per process. Small helpers cut text by characters and collect RE2 matches
 * one after another.
 */
#include "server/builder.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/analysis/prompts.h"
#include "core/base/text.h"
#include "core/guard/guard.h"
#include "core/hypothesis/hypothesis.h"

namespace server {
namespace {

namespace text = core::base::text;
using core::hypothesis::FieldKey;
using core::provenance::Label;

// This value goes into every field that has no data, and those fields are labelled "POLE ANDMEID".
constexpr std::string_view kUnspecified = "Täpsustamata";

// The first n characters of s, with "…" when something was cut.
std::string cutChars(std::string_view s, size_t n) {
  // Counts characters, not bytes, because text::Decode moves i past one UTF-8 character. With n =
  // 80, a 100-character text is cut after 80 characters, trailing space is trimmed and "…" is
  // added; a 60-character text comes back whole.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::Decode(s, i);
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(text::TrimSpace(s.substr(0, i))) + "…";
}

// The idea's sentences, trimmed, empty ones left out.
std::vector<std::string_view> sentences(std::string_view idea) {
  // Each match is one sentence, and scanning resumes after it. An empty match ends the loop, since
  // otherwise rest would never shrink.
  std::vector<std::string_view> out;
  re2::StringPiece rest(idea.data(), idea.size());
  re2::StringPiece m;
  while (!rest.empty() && core::analysis::SentencePattern().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
    if (m.empty()) break;
    std::string_view sv = text::TrimSpace(std::string_view(m.data(), m.size()));
    if (!sv.empty()) out.push_back(sv);
    rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
  }
  return out;
}

// Every whole match of a pattern, left to right.
std::vector<std::string> matches(const re2::RE2& re, std::string_view s) {
  // Like sentences: an empty match stops the scan so that it cannot loop in place.
  std::vector<std::string> out;
  re2::StringPiece rest(s.data(), s.size());
  re2::StringPiece m;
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

// Every assumption is in percent and labelled EELDUS. Half is the ± spread, so a value of 0.2 with
// half 0.1 is described as 20 % ±10 points.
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
  // Every party built here has medium strength and the label REEGEL.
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
  // Reads leading digits, points and commas, turning commas into points, and stops at the first
  // other character. So "12,5 %" gives 12.5, and text that starts with a letter gives 0.
  std::string t;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') t.push_back(c == ',' ? '.' : c);
    else break;
  }
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// Returns "U+00XX" for the first C0 control, DEL, or C1 control (encoded as 0xC2 followed by
// 0x80–0x9F), or an empty string if there is none. With lines set, tab, newline and CR before LF
// pass, but a lone CR is still refused: "a\rb" gives "U+000D".
std::string FirstControl(std::string_view s, bool lines) {
  static const char* hex = "0123456789ABCDEF";
  auto name = [](unsigned c) { return std::string("U+00") + hex[c >> 4] + hex[c & 15]; };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      bool text = lines && (b == '\t' || b == '\n' || (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
      if (!text) return name(b);
    } else if (b == 0xC2 && i + 1 < s.size()) {
      // 0xC2 only ever leads a character, so the next byte names it.
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return name(next);
    }
  }
  return "";
}

// Checks in order: trimming, length in characters (not bytes), then control characters. Only text
// that passes all three is sanitised and returned.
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

const std::string& PromptHash() {
  // Computed on the first call only. The result is "sha256:" followed by the digest in lowercase
  // hex.
  static const std::string hash = [] {
    const std::string& p = core::analysis::JoinedPrompt();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p.data(), p.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
    return out;
  }();
  return hash;
}

core::analysis::Analysis Build(std::string_view idea, std::string id, core::base::Time now,
                               const PopulationTable& table) {
  core::analysis::Analysis a;
  a.ID = std::move(id);
  a.Idea = std::string(idea);
  a.CreatedAt = now.UTC();
  auto parts = sentences(idea);
  std::string first = parts.empty() ? std::string(idea) : std::string(parts[0]);
  while (!first.empty() && (first.back() == '.' || first.back() == '!' || first.back() == '?')) first.pop_back();
  a.Title = cutChars(text::TrimSpace(first), 80);

  // The input guard: what it finds is kept and told to the user; the text
  // stays data and changes nothing else.
  a.Injection = core::guard::Scan(idea);
  // Each kind of finding is listed once, in the order it was first found.
  if (!a.Injection.empty()) {
    std::vector<std::string> kinds;
    for (const auto& f : a.Injection) {
      if (std::find(kinds.begin(), kinds.end(), f.Kind) == kinds.end()) kinds.push_back(f.Kind);
    }
    std::string list;
    for (const auto& k : kinds) list += (list.empty() ? "" : ", ") + k;
    a.Notice = "Idees leiti tekst, mis meenutab katset anda süsteemile juhiseid (" + list +
               "). Seda käsitleti ainult andmetena; kontrolli sisendit.";
  }

  auto& h = a.Hypothesis;
  h.Idea = a.Idea;
  h.Statement = a.Idea;
  auto set = [&](std::string_view key, std::string_view value, std::string_view label) {
    core::hypothesis::Set(h, FieldKey(key), value, Label(label));
  };
  set("probleem", a.Idea, "KASUTAJA");
  set("pohjus", kUnspecified, "POLE ANDMEID");
  set("tulemus", kUnspecified, "POLE ANDMEID");
  set("lahtised", kUnspecified, "POLE ANDMEID");
  set("alternatiivid",
      "Baasstsenaarium: muudatust ei tehta ja praegune olukord jätkub. Vähem koormav alternatiiv on veel "
      "sõnastamata.",
      "REEGEL");

  // Target group: "alla N" gives the oldest age N − 1; the youngest is
  // taken four years below it.
  std::string age;
  // UnderAgePattern captures the age limit. "alla 18" gives ages 13–17; "alla 3" gives 0–2 because
  // the minimum is held at 0. A limit below 1 leaves the group unspecified.
  if (re2::RE2::PartialMatch(re2::StringPiece(idea.data(), idea.size()), core::analysis::UnderAgePattern(), &age)) {
    int limit = std::atoi(age.c_str());
    if (limit >= 1) {
      a.AgeBased = true;
      a.Target.Max = limit - 1;
      a.Target.Min = std::max(0, limit - 5);
      a.TargetText = "Alla " + std::to_string(limit) + "-aastased (vanus " + a.Target.String() +
                     "; alampiir on reegli eeldus)";
      set("sihtruhm", a.TargetText, "REEGEL");
    }
  }
  if (!a.AgeBased) set("sihtruhm", kUnspecified, "POLE ANDMEID");

  std::string measure;
  // The first sentence containing any stem, even inside a longer word, becomes the measure.
  for (auto s : parts) {
    std::string lower = text::ToLower(s);
    if (std::any_of(std::begin(kMeasureStems), std::end(kMeasureStems),
                    [&](std::string_view stem) { return lower.find(stem) != std::string::npos; })) {
      measure = std::string(s);
      break;
    }
  }
  if (measure.empty()) {
    set("sekkumine", kUnspecified, "POLE ANDMEID");
  } else {
    set("sekkumine", measure, "REEGEL");
  }

  a.Horizon = 5;
  // The first one- or two-digit number followed by "aasta" or "a." sets the horizon. "3 aasta"
  // gives 3; "20 aasta" is outside 1–15, so the horizon stays at 5 and the period is marked
  // unspecified.
  static const re2::RE2 years(R"((\d{1,2})\s*(aasta|a\.))");
  std::string horizon;
  if (re2::RE2::PartialMatch(re2::StringPiece(idea.data(), idea.size()), years, &horizon) &&
      std::atoi(horizon.c_str()) >= 1 && std::atoi(horizon.c_str()) <= 15) {
    a.Horizon = std::atoi(horizon.c_str());
    set("ajaperiood", std::to_string(a.Horizon) + " aasta jooksul", "REEGEL");
  } else {
    set("ajaperiood", kUnspecified, "POLE ANDMEID");
  }

  auto figures = matches(core::analysis::NumberWithUnitPattern(), idea);
  double effect = 0.2;
  std::string effectBasis = "Reeglipõhine lähteeeldus: 20 % ±10 protsendipunkti; täpsusta uuringuga.";
  if (figures.empty()) {
    set("eeldused", kUnspecified, "POLE ANDMEID");
  } else {
    std::string list;
    for (const auto& f : figures) list += (list.empty() ? "" : ", ") + f;
    set("eeldused", "Idees nimetatud arvud, mida tuleb kontrollida: " + list + ".", "REEGEL");
    // Only the first figure with '%' or "protsenti" is considered, and the loop breaks whether or
    // not it was usable. "30 %" gives 0.3, while "150 %" gives 1.5, which is out of range and
    // keeps the default 0.2.
    for (const auto& f : figures) {
      if (f.find('%') != std::string::npos || f.find("protsenti") != std::string::npos) {
        double v = number(f) / 100;
        if (v > 0 && v <= 1) {
          effect = v;
          effectBasis = "Idees nimetatud: " + f + "; vahemik ±10 protsendipunkti.";
        }
        break;
      }
    }
  }

  // Four questions for the most important fields: the missing ones first.
  std::vector<const Ask*> chosen;
  // The first pass takes fields that are missing, in kAsks order. The second pass fills up to four
  // with the remaining asks, also in order, never repeating one.
  for (const auto& q : kAsks) {
    if (chosen.size() < 4 && core::hypothesis::Missing(h, FieldKey(q.field))) chosen.push_back(&q);
  }
  for (const auto& q : kAsks) {
    if (chosen.size() < 4 && std::find(chosen.begin(), chosen.end(), &q) == chosen.end()) chosen.push_back(&q);
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    core::hypothesis::Question q;
    // The questions are numbered k1 to k4 in the order chosen.
    q.ID = "k" + std::to_string(i + 1);
    q.Text = std::string(chosen[i]->text);
    q.Why = std::string(chosen[i]->why);
    q.Field = FieldKey(chosen[i]->field);
    q.Label = Label("REEGEL");
    a.Questions.push_back(std::move(q));
  }

  a.Indicator = "sihtrühma liikmed, keda kirjeldatud probleem puudutab";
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
  // The baseline has zero effect and zero compliance, with no range.
  base.Effect = assumption("effect", "Mõju levimusele", 0, 0, 0, 0, 0, "Baasstsenaariumis mõju ei ole.");
  base.Compliance = assumption("compliance", "Järgimine", 0, 0, 0, 0, 0, "Baasstsenaariumis järgimist ei ole.");
  base.TextLabel = Label("REEGEL");
  core::scenario::Scenario act;
  act.ID = "sekkumine";
  act.Name = "Sekkumine: " + a.Title;
  act.Kind = core::scenario::Kind("sekkumine");
  // The intervention is described by the measure sentence or, when there is none, by the whole
  // idea.
  act.Description = measure.empty() ? a.Idea : measure;
  act.Mechanism = std::string(kUnspecified);
  act.Ages = a.Target;
  act.Effect = assumption("effect", "Mõju levimusele", effect, 0.1, 0, 1, 0.05, effectBasis);
  act.Compliance = assumption("compliance", "Järgimine", 0.7, 0.15, 0, 1, 0.05,
                              "Reeglipõhine lähteeeldus: 70 % ±15 protsendipunkti; täpsusta rakendaja hinnanguga.");
  act.TextLabel = Label("REEGEL");
  a.Scenarios = {base, act};

  // Population exists only for an age-based target: the table is summed over the target ages and
  // its metadata is added as a source.
  if (a.AgeBased) {
    a.Population = table.Sum(a.Target);
    a.Population.FetchedAt = now.UTC();
    a.Population.CacheNote = "Teenuse käivitamisel laaditud tabel.";
    a.Sources.push_back(table.meta);
  }

  // Party names carry no brackets of their own: the kind is shown after the
  // name in brackets.
  a.Parties = {
      party("o1",
            a.AgeBased ? "Alla " + std::to_string(a.Target.Max + 1) + "-aastased, vanus " + a.Target.String()
                       : std::string("Täpsustamata sihtrühm"),
            "otsene-adressaat", act.Description, "Otsene mõju käitumisele",
            a.AgeBased ? "Muudatus on suunatud sellele rühmale. Vanuse alampiir on reegli eeldus."
                       : "Muudatus on suunatud sellele rühmale.",
            "Kuidas muudatus teie igapäevaelu mõjutaks ja mida te teeksite teisiti?"),
      party("o2", "Muudatust rakendav asutus", "rakendaja", act.Description, "Rakendamise ja järelevalve koormus",
            "Asutus viib muudatuse ellu ja kontrollib selle täitmist.",
            "Milliseid ressursse, andmeid ja õigusmuudatusi rakendamine nõuab?"),
  };

  a.Risks.push_back({core::risk::Type("andmelunk"),
                     "Levimus, mõju ja järgimine on reeglipõhised lähteeeldused, mitte mõõdetud väärtused.", "kõrge",
                     Label("REEGEL")});
  a.Risks.push_back({core::risk::Type("tundlik-eeldus"),
                     "Tulemus sõltub tugevalt mõju ja järgimise eeldustest; vaata tundlikkuse järjestust.",
                     "keskmine", Label("REEGEL")});
  // The security risk is added only when the guard found something.
  if (!a.Injection.empty()) {
    a.Risks.push_back({core::risk::Type("kuberturve"),
                       "Sisendis leiti katse anda süsteemile juhiseid; seda käsitleti andmetena.", "madal",
                       Label("REEGEL")});
  }

  core::analysis::ModelCall call;
  call.Purpose = "hüpotees ja mõjuhinnang";
  call.Provider = std::string(kProvider);
  call.Model = std::string(kModel);
  call.PromptHash = PromptHash();
  call.PromptVersion = std::string(kPromptVersion);
  call.FallbackReason = std::string(kFallbackReason);
  call.At = now.UTC();
  a.ModelCalls.push_back(std::move(call));

  // Recompute runs last, after every input it reads has been set.
  core::analysis::Recompute(a, now);
  return a;
}

}  // namespace server
