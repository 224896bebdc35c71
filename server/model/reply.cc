// Reading and repairing the replies of the language model.
//
// The reply object is read with the wire form's scanner, key by key, each
// value with the type its schema gives: a value of another type fails the
// read, unknown keys are skipped, and the keys seen are counted so that a
// missing required key fails too. What the prompts forbid or limit is then
// repaired and recorded.
#include "server/model/reply.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "core/analysis/prompts.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "core/impact/impact.h"
#include "core/risk/risk.h"
#include "core/stakeholder/stakeholder.h"

namespace server::model {
namespace {

namespace json = core::base::json;
namespace text = core::base::text;
using core::base::Error;
using core::base::Result;
using json::Reader;

// Stands in for a text when cleaning removes every sentence of it, so a cleaned value is never
// left empty by a removal.
constexpr std::string_view kUnspecified = "Täpsustamata";

// ---------------------------------------------------------------------------
// The envelope

struct WireMessage {
  std::string content;
};
// Pairs each wire key with the member that json::Read fills; every Wire struct below gets its keys
// the same way.
constexpr auto JsonFields(const WireMessage*) { return std::tuple{json::F("content", &WireMessage::content)}; }

struct WireChoice {
  WireMessage message;
};
constexpr auto JsonFields(const WireChoice*) { return std::tuple{json::F("message", &WireChoice::message)}; }

struct WireUsage {
  // Both start at zero, and ReadCompletion also floors whatever was read at zero, so the token
  // counts it reports are never negative.
  std::int64_t prompt_tokens = 0, completion_tokens = 0;
};
constexpr auto JsonFields(const WireUsage*) {
  return std::tuple{json::F("prompt_tokens", &WireUsage::prompt_tokens),
                    json::F("completion_tokens", &WireUsage::completion_tokens)};
}

// Only the first choice's content is used; the model name and fingerprint are carried into
// Completion as they are.
struct WireCompletion {
  std::string model, system_fingerprint;
  std::vector<WireChoice> choices;
  WireUsage usage;
};
constexpr auto JsonFields(const WireCompletion*) {
  return std::tuple{json::F("model", &WireCompletion::model),
                    json::F("system_fingerprint", &WireCompletion::system_fingerprint),
                    json::F("choices", &WireCompletion::choices), json::F("usage", &WireCompletion::usage)};
}

bool validUTF8(std::string_view s) { return text::IsValidUTF8(s); }

// The first n characters of s, "…" when cut.
std::string cut(std::string_view s, size_t n) {
  s = text::TrimSpace(s);
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::Decode(s, i);
    ++count;
  }
  if (i >= s.size()) return text::Sanitize(s);
  return text::Sanitize(text::TrimSpace(s.substr(0, i))) + "…";
}

// Every message about a dropped or repaired item quotes its value through here, at most 60
// characters inside Estonian-style quotation marks.
std::string quoted(std::string_view s) { return "„" + cut(s, 60) + "“"; }

// ---------------------------------------------------------------------------
// Reading objects key by key

// Calls f(index of the key in keys, or keys.size()) for each member; f reads
// the value. A key missing from the object is named in missing.
template <size_t N, class F>
bool members(Reader& r, const std::array<std::string_view, N>& keys, std::string_view path, std::string& missing,
             F&& f, size_t required = N) {
  // Keys are matched against keys by position, so i is also the member's index in the caller's
  // switch. A key that appears twice calls f again; for scalar members the later value wins, and
  // for list members the elements are appended to the same vector.
  r.SkipSpace();
  if (!r.Open('{', "objekti")) return false;
  std::array<bool, N> seen{};
  if (!r.AtClose('}')) {
    for (bool more = true; more;) {
      std::string_view k;
      if (!r.Key(k)) return false;
      // i equals N when the key is unknown, and the value is then skipped instead of read.
      size_t i = static_cast<size_t>(std::find(keys.begin(), keys.end(), k) - keys.begin());
      std::string key(k);
      if (i < N) {
        seen[i] = true;
        // FailedInKey is given the key's name so the reader's error can point to the member whose
        // value failed.
        if (!f(i)) return r.FailedInKey(key);
      } else if (!r.Skip()) {
        return false;
      }
      if (!r.Next('}', more)) return false;
    }
  }
  // Only the first required keys are checked, so callers put optional keys last and pass N-1. The
  // path joins the parent path and the key: "questions[2]" and "why" give "questions[2].why",
  // while an empty path gives the bare key.
  for (size_t i = 0; i < required; ++i) {
    if (!seen[i]) {
      missing = std::string(path) + (path.empty() ? "" : ".") + std::string(keys[i]);
      return false;
    }
  }
  return true;
}

// An empty array returns true without calling f; otherwise f reads one element per step, and the
// first failing element stops the read.
template <class F>
bool elements(Reader& r, F&& f) {
  r.SkipSpace();
  if (!r.Open('[', "massiivi")) return false;
  if (r.AtClose(']')) return true;
  for (bool more = true; more;) {
    if (!f()) return false;
    if (!r.Next(']', more)) return false;
  }
  return true;
}

// Each typed read skips white space first; a value of another JSON type makes the read fail rather
// than being converted.
bool str(Reader& r, std::string& out) {
  r.SkipSpace();
  return r.String(out);
}
bool flag(Reader& r, bool& out) {
  r.SkipSpace();
  return r.Bool(out);
}
bool integer(Reader& r, std::int64_t& out) {
  r.SkipSpace();
  return r.Int(out);
}

// The object in content: the first balanced {…}, strings respected. around is
// set when anything but white space lies outside it. Empty when there is no "{".
std::string_view extract(std::string_view content, bool& around) {
  // The scan starts at the first "{" and counts nesting depth, ignoring braces inside strings, and
  // a backslash skips the character after it. Given a fenced block such as ```json{"a":"}"}``` the
  // result is {"a":"}"}, with around set by the fence text. If the braces never balance, end stays
  // at the content's end, and the scanner is then left to fail on the unclosed object.
  size_t start = content.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool in_string = false;
  size_t end = content.size();
  for (size_t i = start; i < content.size(); ++i) {
    char c = content[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) {
      end = i + 1;
      break;
    }
  }
  // Any text other than white space, before or after the object, counts as having something around
  // it.
  around = !text::TrimSpace(content.substr(0, start)).empty() || !text::TrimSpace(content.substr(end)).empty();
  return content.substr(start, end - start);
}

// What the check of one reply gathers.
struct Check {
  std::string missing;
  std::vector<std::string> dropped, repairs;

  void drop(std::string what) {
    repairs.push_back("välja jäeti: " + what);
    dropped.push_back(std::move(what));
  }
  // Removes the sentences with numeric estimates from s, recording each.
  void clean(std::string& s, std::string_view where) {
    std::vector<std::string> removed;
    std::string kept = WithoutEstimates(s, removed);
    if (removed.empty()) {
      if (kept.size() != s.size()) s = std::move(kept);
      return;
    }
    for (const auto& sentence : removed) drop("arvuline väide (" + std::string(where) + "): " + quoted(sentence));
    s = kept.empty() ? std::string(kUnspecified) : std::move(kept);
  }
  // The bounds are swapped before they are clamped, so the pair stays ordered whenever min ≤ max.
  // For example, lo 130 and hi 20 with the range 0–120 are first swapped to 20 and 130, and then
  // hi is clamped to 120, which records two repairs.
  void ages(std::int64_t& lo, std::int64_t& hi, std::int64_t min, std::int64_t max, std::string_view where) {
    auto bound = [&](std::int64_t& v) {
      if (v < min || v > max) {
        repairs.push_back(std::string(where) + ": vanus " + std::to_string(v) + " viidi vahemikku " +
                          std::to_string(min) + "–" + std::to_string(max));
        v = std::clamp(v, min, max);
      }
    };
    if (lo > hi) {
      repairs.push_back(std::string(where) + ": vanuste järjekord pöörati ümber");
      std::swap(lo, hi);
    }
    bound(lo);
    bound(hi);
  }
};

// When reading fails, a missing required key is reported in preference to the reader's own error.
// On success both notes go to the front of the list, the UTF-8 note ahead of the note about
// surrounding text. repaired is set by any entry, drops included.
template <class T>
Result<Checked<T>> finish(Reader& r, bool ok, Check& c, T reply, bool around, bool sanitized) {
  if (!ok) {
    if (!c.missing.empty()) return Error{"Keelemudeli vastuses puudub kohustuslik väli „" + c.missing + "“."};
    return Error{"Keelemudeli vastus ei vasta skeemile: " + json::ToError(r.error()).message};
  }
  Checked<T> out;
  out.reply = std::move(reply);
  if (around) c.repairs.insert(c.repairs.begin(), "JSON-objekti ümbert eemaldati koodiplokk või muu tekst");
  if (sanitized) c.repairs.insert(c.repairs.begin(), "vigased UTF-8 baidid asendati märgiga U+FFFD");
  out.repaired = !c.repairs.empty();
  out.dropped = std::move(c.dropped);
  out.repairs = std::move(c.repairs);
  return out;
}

// The reply object of content, ready for the scanner, or why there is none.
Result<std::string_view> object(std::string_view content, bool& around, bool& sanitized, std::string& buffer) {
  sanitized = !validUTF8(content);
  if (sanitized) {
    buffer = text::Sanitize(content);
    content = buffer;
  }
  std::string_view obj = extract(content, around);
  if (obj.empty()) return Error{"Keelemudeli vastuses ei ole JSON-objekti."};
  return obj;
}

// The match is exact, with no trimming or case folding.
template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A key is known only if it equals the value of one of the entries in the hypothesis's FieldOrder.
bool fieldKey(std::string_view k) {
  const auto& order = core::hypothesis::FieldOrder();
  return std::any_of(order.begin(), order.end(), [&](const auto& f) { return f.value == k; });
}

// Each key's position is the index the reader's switch receives, and required keys come before
// optional ones, so the array and the switch must change together. The schema strings below use
// the same names.
constexpr std::array<std::string_view, 9> kHypothesisKeys = {
    "title", "statement", "fields", "questions", "target", "indicator", "horizon_years", "scenarios",
    "injection_suspected"};  // the last one is optional
constexpr std::array<std::string_view, 3> kQuestionKeys = {"text", "why", "field"};
constexpr std::array<std::string_view, 4> kTargetKeys = {"description", "age_based", "age_min", "age_max"};
constexpr std::array<std::string_view, 7> kScenarioKeys = {"kind",     "name",    "description", "mechanism",
                                                           "strength", "age_min", "age_max"};
// The same rule holds here: the optional key stays last and the switch indices follow this order.
constexpr std::array<std::string_view, 4> kAssessmentKeys = {"impacts", "stakeholders", "risks",
                                                             "injection_suspected"};  // the last one optional
// The order of these keys sets the case numbers in readImpacts.
constexpr std::array<std::string_view, 7> kImpactKeys = {"category",    "title",      "direct",     "direction",
                                                         "basis",       "uncertainty", "data_needed"};  // last optional
// The order of these keys must match the array of field pointers in readParties.
constexpr std::array<std::string_view, 7> kPartyKeys = {"name", "kind", "change", "impact", "why", "ask", "strength"};
// Index 0 is read into type, 1 into text and 2 into severity.
constexpr std::array<std::string_view, 3> kRiskKeys = {"type", "text", "severity"};

// These strength values are checked for scenarios and for parties.
constexpr std::array<std::string_view, 3> kStrengths = {"tugev", "keskmine", "nõrk"};
// Risk severity and impact uncertainty share this scale.
constexpr std::array<std::string_view, 3> kLevels = {"kõrge", "keskmine", "madal"};
constexpr std::array<std::string_view, 3> kDirections = {"+", "-", "?"};

// Builds the path used in missing-key messages: "impacts" and 2 give "impacts[2]". Callers pass
// the count of elements already read, which equals the position because a failing element ends the
// read.
std::string at(std::string_view list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

}  // namespace

// Returns s trimmed, without the sentences that match the number-with-unit pattern, and appends
// those sentences, trimmed, to removed. Text with no match anywhere returns at once. Otherwise
// each sentence found is kept or removed: if the second of three sentences matches, the output
// holds the first and third. A match of length zero stops the loop, which keeps it from spinning
// in place, and any text after the last sentence is kept.
std::string WithoutEstimates(std::string_view s, std::vector<std::string>& removed) {
  const re2::RE2& number = core::analysis::NumberWithUnitPattern();
  re2::StringPiece whole(s.data(), s.size());
  if (!re2::RE2::PartialMatch(whole, number)) return std::string(text::TrimSpace(s));
  std::string out;
  re2::StringPiece rest = whole, m;
  while (!rest.empty() && core::analysis::SentencePattern().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1)) {
    if (m.empty()) break;
    // Text the sentence pattern skips (a lone terminator) stays as it is.
    out.append(rest.data(), static_cast<size_t>(m.data() - rest.data()));
    if (re2::RE2::PartialMatch(m, number)) {
      removed.emplace_back(text::TrimSpace(std::string_view(m.data(), m.size())));
    } else {
      out.append(m.data(), m.size());
    }
    // Moves past the matched sentence, so the next search starts after it.
    rest.remove_prefix(static_cast<size_t>(m.data() + m.size() - rest.data()));
  }
  out.append(rest.data(), rest.size());
  return std::string(text::TrimSpace(out));
}

// Only the first choice is used, and content that is empty after trimming is an error. sanitized
// is checked on the whole body, not only on the content.
Result<Completion> ReadCompletion(std::string_view body) {
  auto wire = json::Read<WireCompletion>(body);
  if (!wire.ok()) return Error{"Keelemudeli teenuse vastus ei ole loetav: " + wire.error().message};
  if (wire->choices.empty()) return Error{"Keelemudeli teenuse vastuses ei ole ühtegi vastusevarianti (choices)."};
  Completion c;
  c.content = std::move(wire->choices[0].message.content);
  if (text::TrimSpace(c.content).empty()) return Error{"Keelemudeli vastus on tühi."};
  c.model = std::move(wire->model);
  c.fingerprint = std::move(wire->system_fingerprint);
  c.in_tokens = std::max<std::int64_t>(0, wire->usage.prompt_tokens);
  c.out_tokens = std::max<std::int64_t>(0, wire->usage.completion_tokens);
  c.sanitized = !validUTF8(body);
  return c;
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The hypothesis's "fields" object: the known keys, the last of a repeated
// key winning; every other key is dropped.
bool readFields(Reader& r, Check& c, Fields& fields) {
  r.SkipSpace();
  if (!r.Open('{', "objekti")) return false;
  if (r.AtClose('}')) return true;
  for (bool more = true; more;) {
    std::string_view k;
    if (!r.Key(k)) return false;
    std::string key(k), value;
    if (!str(r, value)) return r.FailedInKey(key);
    if (fieldKey(key)) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      if (it == fields.end()) fields.emplace_back(std::move(key), std::move(value));
      else it->second = std::move(value);
    } else {
      c.drop("tundmatu hüpoteesi väli " + quoted(key));
    }
    if (!r.Next('}', more)) return false;
  }
  return true;
}

// An element is kept only when all three keys are present. Whether its field is known is decided
// later, by keepQuestions.
bool readQuestions(Reader& r, Check& c, std::vector<Question>& questions) {
  return elements(r, [&] {
    Question q;
    std::string path = at("questions", questions.size());
    bool ok = members(r, kQuestionKeys, path, c.missing, [&](size_t i) {
      // Index 0 is read into text, 1 into why, and anything else into field.
      return str(r, i == 0 ? q.text : i == 1 ? q.why : q.field);
    });
    if (ok) questions.push_back(std::move(q));
    return ok;
  });
}

// All four keys are required, even when age_based is false.
bool readTarget(Reader& r, Check& c, HypothesisReply& h) {
  return members(r, kTargetKeys, "target", c.missing, [&](size_t i) {
    switch (i) {
      case 0: return str(r, h.target.description);
      case 1: return flag(r, h.target.age_based);
      case 2: return integer(r, h.target.age_min);
      default: return integer(r, h.target.age_max);
    }
  });
}

// The kind and strength are taken as strings here, and keepScenarios decides which scenarios to
// keep.
bool readScenarios(Reader& r, Check& c, std::vector<ScenarioReply>& scenarios) {
  return elements(r, [&] {
    ScenarioReply s;
    std::string path = at("scenarios", scenarios.size());
    bool ok = members(r, kScenarioKeys, path, c.missing, [&](size_t i) {
      switch (i) {
        case 0: return str(r, s.kind);
        case 1: return str(r, s.name);
        case 2: return str(r, s.description);
        case 3: return str(r, s.mechanism);
        case 4: return str(r, s.strength);
        case 5: return integer(r, s.age_min);
        default: return integer(r, s.age_max);
      }
    });
    if (ok) scenarios.push_back(std::move(s));
    return ok;
  });
}

// The reply read member by member, with its fields in the hypothesis's field
// order; questions and scenarios as the reply gave them, checked later.
bool readHypothesis(Reader& r, Check& c, HypothesisReply& h, std::vector<Question>& questions,
                    std::vector<ScenarioReply>& scenarios) {
  // r.AtEnd must also hold after the object, so any text left in the extracted object fails the
  // read.
  Fields fields;
  bool ok = members(
                r, kHypothesisKeys, "", c.missing,
                [&](size_t i) {
                  switch (i) {
                    case 0: return str(r, h.title);
                    case 1: return str(r, h.statement);
                    case 2: return readFields(r, c, fields);
                    case 3: return readQuestions(r, c, questions);
                    case 4: return readTarget(r, c, h);
                    case 5: return str(r, h.indicator);
                    case 6: return integer(r, h.horizon);
                    case 7: return readScenarios(r, c, scenarios);
                    default: return flag(r, h.injection_suspected);
                  }
                },
                kHypothesisKeys.size() - 1) &&
            r.AtEnd();
  if (ok) {
    // The fields are rebuilt in FieldOrder, and every known field must be present. The first
    // absent one sets missing to "fields.<key>" and fails the read.
    for (const auto& key : core::hypothesis::FieldOrder()) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key.value; });
      if (it == fields.end()) {
        c.missing = "fields." + key.value;
        ok = false;
        break;
      }
      h.fields.push_back(std::move(*it));
    }
  }
  return ok;
}

// The questions on known fields, at most kQuestions of them, cleaned, into h;
// fewer than kQuestions is an error.
Result<void> keepQuestions(Check& c, std::vector<Question>& questions, HypothesisReply& h) {
  for (auto& q : questions) {
    if (!fieldKey(q.field)) {
      c.drop("küsimus " + quoted(q.text) + ": tundmatu väli " + quoted(q.field));
      continue;
    }
    if (h.questions.size() == kQuestions) {
      c.drop("küsimus üle nõutud " + std::to_string(kQuestions) + ": " + quoted(q.text));
      continue;
    }
    c.clean(q.text, "küsimus");
    c.clean(q.why, "küsimuse põhjendus");
    h.questions.push_back(std::move(q));
  }
  if (h.questions.size() < kQuestions) {
    return Error{"Keelemudel andis " + std::to_string(h.questions.size()) + " kasutatavat küsimust, oodati " +
                 std::to_string(kQuestions) + "."};
  }
  return core::base::Ok();
}

// One intervention and two alternatives of known kind and strength, cleaned,
// their ages bounded (the alternatives' also by the target group's), into h.
Result<void> keepScenarios(Check& c, std::vector<ScenarioReply>& scenarios, HypothesisReply& h) {
  ScenarioReply* act = nullptr;
  std::vector<ScenarioReply*> alts;
  for (auto& s : scenarios) {
    if (s.kind != "sekkumine" && s.kind != "alternatiiv") {
      c.drop("stsenaarium " + quoted(s.name) + ": tundmatu liik " + quoted(s.kind));
    } else if (!oneOf(s.strength, kStrengths)) {
      c.drop("stsenaarium " + quoted(s.name) + ": tundmatu tugevus " + quoted(s.strength));
    } else if (s.kind == "sekkumine" ? act != nullptr : alts.size() == kScenarios - 1) {
      c.drop("stsenaarium üle nõutud " + std::to_string(kScenarios) + ": " + quoted(s.name));
    } else if (s.kind == "sekkumine") {
      act = &s;
    } else {
      alts.push_back(&s);
    }
  }
  if (act == nullptr || alts.size() < kScenarios - 1) {
    return Error{"Keelemudel andis " + std::to_string((act != nullptr ? 1 : 0) + alts.size()) +
                 " kasutatavat stsenaariumi, oodati " + std::to_string(kScenarios) +
                 " (üks sekkumine ja kaks alternatiivi)."};
  }
  // h.scenarios gets the intervention first, then the alternatives in the order they arrived.
  for (ScenarioReply* s : {act, alts[0], alts[1]}) {
    std::string where = "stsenaarium " + quoted(s->name);
    c.clean(s->name, "stsenaariumi nimi");
    c.clean(s->description, "stsenaariumi kirjeldus");
    c.clean(s->mechanism, "stsenaariumi mehhanism");
    // Every scenario is bounded to 0–120. Alternatives are then also bounded to the target group's
    // ages, which CheckHypothesis has already ordered and clamped; the intervention is not.
    c.ages(s->age_min, s->age_max, 0, 120, where);
    if (s != act && h.target.age_based) {
      c.ages(s->age_min, s->age_max, h.target.age_min, h.target.age_max, where + " (sihtrühma piirid)");
    }
    h.scenarios.push_back(std::move(*s));
  }
  return core::base::Ok();
}

}  // namespace

// The reply is checked in this order: extract and read it, clean the texts, keep the questions,
// bound the target's ages and the horizon, keep the scenarios. The target's ages must be fixed
// before keepScenarios uses them as bounds.
Result<Checked<HypothesisReply>> CheckHypothesis(std::string_view content) {
  bool around = false, sanitized = false;
  std::string buffer;
  auto obj = object(content, around, sanitized, buffer);
  if (!obj.ok()) return obj.error();
  Reader r(*obj);
  Check c;
  HypothesisReply h;
  std::vector<Question> questions;
  std::vector<ScenarioReply> scenarios;
  if (!readHypothesis(r, c, h, questions, scenarios)) return finish(r, false, c, std::move(h), around, sanitized);

  c.clean(h.title, "pealkiri");
  c.clean(h.statement, "hüpotees");
  for (auto& [key, value] : h.fields) c.clean(value, "väli „" + key + "“");
  c.clean(h.indicator, "indikaator");
  c.clean(h.target.description, "sihtrühm");

  // A shortfall of questions ends the check with an error and no repairs are returned.
  if (auto kept = keepQuestions(c, questions, h); !kept.ok()) return kept.error();

  if (h.target.age_based) c.ages(h.target.age_min, h.target.age_max, 0, 120, "sihtrühm");
  // A horizon outside 1–15 is clamped and recorded: 20 becomes 15 and 0 becomes 1.
  if (h.horizon < 1 || h.horizon > 15) {
    c.repairs.push_back("prognoosi periood " + std::to_string(h.horizon) + " aastat viidi vahemikku 1–15");
    h.horizon = std::clamp<std::int64_t>(h.horizon, 1, 15);
  }

  if (auto kept = keepScenarios(c, scenarios, h); !kept.ok()) return kept.error();
  return finish(r, true, c, std::move(h), around, sanitized);
}

namespace {

// One test of a reply's list entry: whether it holds, and which of the
// entry's values it read (named in the reason when it does not hold).
struct Test {
  bool ok;
  std::string_view what;
  const std::string& value;
};

// Keeps the entries of from that pass every test of tests(entry), at most max
// of them, cleaned by clean, in to; every other is dropped with its reason
// ("mõju „X“: tundmatu suund „Y“", "risk üle nõutud 5: „X“").
template <class T, class Tests, class Clean>
void keep(Check& c, std::vector<T>& from, std::vector<T>& to, size_t max, std::string_view noun,
          std::string T::*name, Tests tests, Clean clean) {
  for (T& e : from) {
    const auto all = tests(e);
    auto failed = std::find_if(all.begin(), all.end(), [](const Test& t) { return !t.ok; });
    if (failed != all.end()) {
      c.drop(std::string(noun) + " " + quoted(e.*name) + ": tundmatu " + std::string(failed->what) + " " +
             quoted(failed->value));
    } else if (to.size() == max) {
      c.drop(std::string(noun) + " üle nõutud " + std::to_string(max) + ": " + quoted(e.*name));
    } else {
      clean(e);
      to.push_back(std::move(e));
    }
  }
}

// data_needed is the only optional key, so an impact without it keeps its default value.
bool readImpacts(Reader& r, Check& c, std::vector<ImpactReply>& impacts) {
  return elements(r, [&] {
    ImpactReply m;
    bool ok = members(
        r, kImpactKeys, at("impacts", impacts.size()), c.missing,
        [&](size_t i) {
          switch (i) {
            case 0: return str(r, m.category);
            case 1: return str(r, m.title);
            case 2: return flag(r, m.direct);
            case 3: return str(r, m.direction);
            case 4: return str(r, m.basis);
            case 5: return str(r, m.uncertainty);
            default: return str(r, m.data_needed);
          }
        },
        kImpactKeys.size() - 1);
    if (ok) impacts.push_back(std::move(m));
    return ok;
  });
}

bool readParties(Reader& r, Check& c, std::vector<PartyReply>& parties) {
  return elements(r, [&] {
    PartyReply p;
    // The array of pointers follows kPartyKeys, so i selects the member to read into.
    bool ok = members(r, kPartyKeys, at("stakeholders", parties.size()), c.missing, [&](size_t i) {
      std::string* fields[] = {&p.name, &p.kind, &p.change, &p.impact, &p.why, &p.ask, &p.strength};
      return str(r, *fields[i]);
    });
    if (ok) parties.push_back(std::move(p));
    return ok;
  });
}

bool readRisks(Reader& r, Check& c, std::vector<RiskReply>& risks) {
  return elements(r, [&] {
    RiskReply k;
    bool ok = members(r, kRiskKeys, at("risks", risks.size()), c.missing, [&](size_t i) {
      // Index 0 is read into type, 1 into text, and anything else into severity.
      return str(r, i == 0 ? k.type : i == 1 ? k.text : k.severity);
    });
    if (ok) risks.push_back(std::move(k));
    return ok;
  });
}

}  // namespace

// Unlike the hypothesis, there is no minimum count here: a list can end up empty after the drops
// and the check still succeeds.
Result<Checked<AssessmentReply>> CheckAssessment(std::string_view content) {
  bool around = false, sanitized = false;
  std::string buffer;
  auto obj = object(content, around, sanitized, buffer);
  if (!obj.ok()) return obj.error();
  Reader r(*obj);
  Check c;
  AssessmentReply a;
  std::vector<ImpactReply> impacts;
  std::vector<PartyReply> parties;
  std::vector<RiskReply> risks;

  bool ok = members(
                r, kAssessmentKeys, "", c.missing,
                [&](size_t i) {
                  switch (i) {
                    case 0: return readImpacts(r, c, impacts);
                    case 1: return readParties(r, c, parties);
                    case 2: return readRisks(r, c, risks);
                    default: return flag(r, a.injection_suspected);
                  }
                },
                kAssessmentKeys.size() - 1) &&
            r.AtEnd();
  if (!ok) return finish(r, false, c, std::move(a), around, sanitized);

  keep(c, impacts, a.impacts, kImpacts, "mõju", &ImpactReply::title,
       [](const ImpactReply& m) {
         // Tests are listed in the order category, direction, uncertainty, so an impact failing
         // several tests is reported by its category first.
         return std::array<Test, 3>{{{core::impact::Valid(core::impact::Category(m.category)), "valdkond", m.category},
                                     {oneOf(m.direction, kDirections), "suund", m.direction},
                                     {oneOf(m.uncertainty, kLevels), "ebakindlus", m.uncertainty}}};
       },
       [&](ImpactReply& m) {
         c.clean(m.title, "mõju");
         c.clean(m.basis, "mõju alus");
         c.clean(m.data_needed, "vajalikud andmed");
       });
  keep(c, parties, a.stakeholders, kParties, "osapool", &PartyReply::name,
       [](const PartyReply& p) {
         return std::array<Test, 2>{{{core::stakeholder::Valid(core::stakeholder::Kind(p.kind)), "liik", p.kind},
                                     {oneOf(p.strength, kStrengths), "tugevus", p.strength}}};
       },
       [&](PartyReply& p) {
         // Only free-text members are cleaned; kind and strength have already passed the
         // fixed-value tests.
         for (auto [field, where] : {std::pair{&p.name, "osapoole nimi"}, {&p.change, "osapoole muudatus"},
                                     {&p.impact, "osapoole mõju"}, {&p.why, "osapoole seos"},
                                     {&p.ask, "osapoolelt küsida"}}) {
           c.clean(*field, where);
         }
       });
  keep(c, risks, a.risks, kRisks, "risk", &RiskReply::text,
       [](const RiskReply& k) {
         return std::array<Test, 2>{{{core::risk::Valid(core::risk::Type(k.type)), "tüüp", k.type},
                                     {oneOf(k.severity, kLevels), "raskus", k.severity}}};
       },
       [&](RiskReply& k) { c.clean(k.text, "risk"); });
  return finish(r, true, c, std::move(a), around, sanitized);
}

// Built once, on first use. Its property names and enums must stay in step with the key arrays and
// allowed lists that the reader matches against.
const std::string& HypothesisSchema() {
  static const std::string s = R"({"type":"object","additionalProperties":false,)"
      R"("required":["title","statement","fields","questions","target","indicator","horizon_years","scenarios","injection_suspected"],)"
      R"("properties":{"title":{"type":"string"},"statement":{"type":"string"},)"
      R"("fields":{"type":"object","additionalProperties":false,)"
      R"("required":["probleem","pohjus","sihtruhm","sekkumine","tulemus","ajaperiood","eeldused","alternatiivid","lahtised"],)"
      R"("properties":{"probleem":{"type":"string"},"pohjus":{"type":"string"},"sihtruhm":{"type":"string"},)"
      R"("sekkumine":{"type":"string"},"tulemus":{"type":"string"},"ajaperiood":{"type":"string"},)"
      R"("eeldused":{"type":"string"},"alternatiivid":{"type":"string"},"lahtised":{"type":"string"}}},)"
      R"("questions":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("required":["text","why","field"],"properties":{"text":{"type":"string"},"why":{"type":"string"},)"
      R"("field":{"type":"string","enum":["probleem","pohjus","sihtruhm","sekkumine","tulemus","ajaperiood","eeldused","alternatiivid","lahtised"]}}}},)"
      R"("target":{"type":"object","additionalProperties":false,"required":["description","age_based","age_min","age_max"],)"
      R"("properties":{"description":{"type":"string"},"age_based":{"type":"boolean"},)"
      R"("age_min":{"type":"integer"},"age_max":{"type":"integer"}}},)"
      R"("indicator":{"type":"string"},"horizon_years":{"type":"integer"},)"
      R"("scenarios":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("required":["kind","name","description","mechanism","strength","age_min","age_max"],)"
      R"("properties":{"kind":{"type":"string","enum":["sekkumine","alternatiiv"]},"name":{"type":"string"},)"
      R"("description":{"type":"string"},"mechanism":{"type":"string"},)"
      R"("strength":{"type":"string","enum":["tugev","keskmine","nõrk"]},)"
      R"("age_min":{"type":"integer"},"age_max":{"type":"integer"}}}},)"
      R"("injection_suspected":{"type":"boolean"}}})";
  return s;
}

// Its enums for direction, uncertainty and strength repeat kDirections, kLevels and kStrengths;
// the category, kind and type lists are checked through each core module's Valid.
const std::string& AssessmentSchema() {
  static const std::string s = R"({"type":"object","additionalProperties":false,)"
      R"("required":["impacts","stakeholders","risks","injection_suspected"],"properties":{)"
      R"("impacts":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("required":["category","title","direct","direction","basis","uncertainty","data_needed"],)"
      R"("properties":{"category":{"type":"string","enum":["sotsiaalne","julgeolek","majandus","keskkond","regionaalne","riigikorraldus","muu"]},)"
      R"("title":{"type":"string"},"direct":{"type":"boolean"},"direction":{"type":"string","enum":["+","-","?"]},)"
      R"("basis":{"type":"string"},"uncertainty":{"type":"string","enum":["kõrge","keskmine","madal"]},)"
      R"("data_needed":{"type":"string"}}}},)"
      R"("stakeholders":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("required":["name","kind","change","impact","why","ask","strength"],)"
      R"("properties":{"name":{"type":"string"},"kind":{"type":"string","enum":["otsene-adressaat","rakendaja","jarelevalve","kaudne","ekspert"]},)"
      R"("change":{"type":"string"},"impact":{"type":"string"},"why":{"type":"string"},"ask":{"type":"string"},)"
      R"("strength":{"type":"string","enum":["tugev","keskmine","nõrk"]}}}},)"
      R"("risks":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("required":["type","text","severity"],"properties":{)"
      R"("type":{"type":"string","enum":["andmelunk","mudelilunk","oiguslik-eeldus","rakendusrisk","kaitumuslik","julgeolek","kuberturve","korvalmoju","sihtruhma-erisus","tundlik-eeldus"]},)"
      R"("text":{"type":"string"},"severity":{"type":"string","enum":["kõrge","keskmine","madal"]}}}},)"
      R"("injection_suspected":{"type":"boolean"}}})";
  return s;
}

}  // namespace server::model
