/*
 * Carries out the writes on a stored analysis and the reads of its saved-state history. A PATCH
 * body is read by ParsePatch through PatchReader into a Patch. Edit, Answer and Restore each check
 * the actor, then the owner rule (Refusal), then take one write from the rate limit (overLimit),
 * and only then run their change inside store->Update on the latest state. ApplyPatch works on a
 * copy of the analysis, so a refused patch leaves the stored state as it was. VersionsPage,
 * BeforeParam, VersionDocument and CurrentVersion hand the history queries to the store.
 */
#include "server/service/workspace.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/hypothesis/hypothesis.h"
#include "server/rules/builder.h"
#include "server/service/editors.h"
#include "server/service/service.h"
#include "server/users/owners.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;
namespace json = core::base::json;
namespace text = core::base::text;

constexpr std::string_view kUser = "KASUTAJA";
// Longest scenario name, in characters. It is checked on the name as sent, before trimming, so 199
// characters plus two spaces is refused.
constexpr size_t kMaxNameChars = 200;

// The store's answer to a write in the service's terms (WriteError).
Result<Saved> written(const Store& store, Result<Saved> r) {
  // Store failures become service refusals through WriteError, and success passes through
  // unchanged.
  if (!r.ok()) return WriteError(store, r.error());
  return r;
}

// Wraps the sanitized key in Estonian quotes for error texts, e.g. „fields.x“.
std::string quoted(std::string_view key) { return "„" + text::Sanitize(key) + "“"; }

std::string number(double v) {
  char buf[32];
  // Without a format, std::to_chars gives the shortest text that reads back to the same double,
  // e.g. 0.25 gives "0.25". "?" only shows if that text cannot be written.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// The writer's name as the version list keeps it: at most kMaxActorBytes
// bytes and no control characters, otherwise a refusal.
Result<void> checkActor(std::string_view actor) {
  // Measured in bytes, unlike answers, which are measured in characters.
  if (actor.size() > kMaxActorBytes) {
    return core::base::Invalid("Päise X-Zq-Actor väärtus on liiga pikk: lubatud on kuni " +
                               std::to_string(kMaxActorBytes) + " baiti.");
  }
  // Unlike answer texts (true), the actor gets no allowance for line breaks or tabs.
  if (auto c = FirstControl(actor, false); !c.empty()) {
    return core::base::Invalid("Päise X-Zq-Actor väärtuses on lubamatu juhtmärk " + c + ".");
  }
  return core::base::Ok();
}

// A user's text for key: at most kMaxAnswerChars characters, lines and tabs
// but no other control characters.
std::optional<std::string> badText(std::string_view key, std::string_view value) {
  // Counts characters, not bytes, so a 2 001-character text is refused even if it is all ASCII.
  if (size_t n = text::CountChars(value); n > kMaxAnswerChars) {
    return quoted(key) + " on liiga pikk: lubatud on kuni " + std::to_string(kMaxAnswerChars) + " märki, saadeti " +
           std::to_string(n) + ".";
  }
  if (auto c = FirstControl(value, true); !c.empty()) return quoted(key) + " sisaldab lubamatut juhtmärki " + c + ".";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading a patch

struct PatchReader {
  json::Reader r;
  // Only the first reason is kept, so the innermost and most specific failure reaches the caller
  // while the outer levels just return false.
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // The reader's own failure (not well-formed JSON, a wrong type) at key.
  bool readFail(std::string_view key) {
    // Reports the JSON reader's own reason and byte offset, e.g. for a missing comma.
    json::ReadError e = r.error();
    return fail("Väärtust " + quoted(key) + " ei saa lugeda: " + e.reason + " (bait " + std::to_string(e.offset) + ").");
  }
  // Calls member(key) for every member of the object at the reader.
  template <class Member>
  bool object(std::string_view path, Member member) {
    r.SkipSpace();
    if (!r.Open('{', "objekti")) return fail(quoted(path.empty() ? "päringu sisu" : path) + " peab olema JSON-objekt.");
    // An empty object {} is accepted and calls member for nothing.
    if (r.AtClose('}')) return true;
    for (bool more = true; more;) {
      std::string_view view;
      if (!r.Key(view)) return readFail(path);
      std::string key(view);
      if (!member(key)) return false;
      // Next consumes ',' or the closing '}' and sets more to false at the end of the object.
      if (!r.Next('}', more)) return readFail(path);
    }
    return true;
  }
  bool text(std::string_view path, std::string& out) {
    r.SkipSpace();
    // The path is passed to badText as the key, so length and control-character errors name the
    // full path.
    if (!r.String(out)) return fail(quoted(path) + " peab olema tekst.");
    if (auto bad = badText(path, out)) return fail(*bad);
    return true;
  }
  bool real(std::string_view path, std::optional<double>& out) {
    r.SkipSpace();
    double v = 0;
    if (!r.Double(v)) return fail(quoted(path) + " peab olema arv.");
    // Refuses infinities and NaN, whatever the reader yields, before anything stores the value.
    if (!std::isfinite(v)) return fail(quoted(path) + " peab olema lõplik arv.");
    out = v;
    return true;
  }
  bool assumption(const std::string& path, AssumptionEdit& out) {
    return object(path, [&](const std::string& key) {
      // Paths nest, e.g. "scenarios.s1.effect.value". Basis is never read here, so only the form
      // pages can set it.
      if (key == "value") return real(path + ".value", out.Value);
      if (key == "half") return real(path + ".half", out.Half);
      return fail("Tundmatu võti " + quoted(path + "." + key) + ": eeldusel saab muuta ainult väärtust (value) ja "
                  "poollaiust (half).");
    });
  }
};

// ---------------------------------------------------------------------------
// Applying a patch

// Applies e to x under the name path: the changes are labelled "KASUTAJA" and
// named in changes; false with why set when a value is out of bounds or
// subnormal. −0 is applied as 0.
bool applyAssumption(core::scenario::Assumption& x, AssumptionEdit e, const std::string& path,
                     std::vector<std::string>& changes, std::string& why) {
  // A zero is stored as +0 (−0 would show as "−0" in texts and tables); a
  // subnormal number is out of range like any other value the figures cannot use.
  for (auto [part, v] : {std::pair{".value", &e.Value}, {".half", &e.Half}}) {
    // e is a copy, so normalizing its values here does not touch the caller's patch.
    if (!*v) continue;
    // -0 == 0 is true, so assigning 0 turns -0 into +0.
    if (**v == 0) **v = 0;
    // For example, 1e-310 is refused because it lies below the smallest normal double (about
    // 2.2e-308).
    if (std::fpclassify(**v) == FP_SUBNORMAL) {
      why = quoted(path + part) + " peab olema 0 või absoluutväärtuselt vähemalt " +
            number(std::numeric_limits<double>::min()) + ", saadeti " + number(**v) + ".";
      return false;
    }
  }
  // The bounds are inclusive. With Min 0 and Max 1, the value 1 is applied and 1.2 is refused.
  // Every check runs before any write, so a refusal changes nothing in x.
  if (e.Value && (*e.Value < x.Min || *e.Value > x.Max)) {
    why = quoted(path + ".value") + " peab olema vahemikus " + number(x.Min) + "…" + number(x.Max) + ", saadeti " +
          number(*e.Value) + ".";
    return false;
  }
  // A zero half-width is allowed, and there is no upper bound.
  if (e.Half && *e.Half < 0) {
    why = quoted(path + ".half") + " ei tohi olla negatiivne, saadeti " + number(*e.Half) + ".";
    return false;
  }
  bool changed = false;
  // Only a value that differs counts. Sending the current value adds no change line and keeps the
  // old label.
  if (e.Value && *e.Value != x.Value) x.Value = *e.Value, changed = true;
  if (e.Half && *e.Half != x.Half) x.Half = *e.Half, changed = true;
  if (e.Basis && *e.Basis != x.Basis) x.Basis = *e.Basis, changed = true;
  if (changed) {
    x.Label = core::provenance::Label(std::string(kUser));
    // The assumption's Key stands in when it has no Title.
    changes.push_back("Muudetud eeldus: " + (x.Title.empty() ? x.Key : x.Title));
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // For example, {"A", "B"} gives "A; B".
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Passed to Update where Restore passes its state number, so Answer and Edit name no earlier
// state.
std::optional<std::int64_t> noState;

// Takes one write of actor on analysis id from its limit: a refusal (429
// with the seconds to wait, or StoreError) when none is left.
Result<void> overLimit(Service& s, std::string_view id, std::string_view actor) {
  // TakeWrite answers with the seconds to wait, and 0 means a write was taken and the call may go
  // on.
  auto wait = s.store->TakeWrite(id, actor, Seconds(s.now()), s.write_per_minute, s.write_burst);
  if (!wait.ok()) return StoreError(*s.store, wait.error());
  if (*wait == 0) return core::base::Ok();
  return core::base::Limited("Liiga palju muudatusi selles analüüsis lühikese aja jooksul: lubatud on kuni " +
                                 number(s.write_per_minute) + " minutis. Proovi uuesti " + std::to_string(*wait) +
                                 " sekundi pärast.",
                             *wait);
}

// A refusal when answer, joined to the field that question q names, would
// make that field longer than kMaxFieldChars.
std::optional<std::string> fieldTooLong(const core::analysis::Analysis& a, std::string_view qid, std::string_view answer) {
  for (const auto& q : a.Questions) {
    if (q.ID != qid) continue;
    // A missing field counts as empty, so the answer alone is measured.
    const bool missing = core::hypothesis::Missing(a.Hypothesis, q.Field);
    const size_t now = missing ? 0 : text::CountChars(core::hypothesis::Get(a.Hypothesis, q.Field));
    // One character is counted between the old text and the answer. A 19 990-character field with
    // a 10-character answer gives 19 990 + 1 + 10 = 20 001, which is refused.
    const size_t after = now == 0 ? text::CountChars(answer) : now + 1 + text::CountChars(answer);
    if (after <= kMaxFieldChars) return std::nullopt;
    return "Välja „" + core::hypothesis::Title(q.Field) + "“ tekst on liiga pikk: lubatud on kuni " +
                            std::to_string(kMaxFieldChars) + " märki, vastusega oleks selles " +
           std::to_string(after) + " märki. Sellele väljale ei saa rohkem vastuseid lisada.";
  }
  // An unknown qid passes here, and AnswerQuestion then reports it as not found.
  return std::nullopt;
}

}  // namespace

Result<Patch> ParsePatch(std::string_view body) {
  Patch p;
  PatchReader pr{json::Reader(body), {}};
  bool ok = pr.object("", [&](const std::string& key) {
    if (key == "fields") {
      return pr.object("fields", [&](const std::string& k) {
        const auto& order = core::hypothesis::FieldOrder();
        // Field keys must be among the hypothesis's FieldOrder. Any other key refuses the whole
        // body.
        if (std::find(order.begin(), order.end(), core::hypothesis::FieldKey(k)) == order.end()) {
          return pr.fail("Tundmatu hüpoteesi väli " + quoted("fields." + k) + ".");
        }
        return pr.text("fields." + k, p.Fields[k]);
      });
    }
    if (key == "prevalence") return pr.assumption("prevalence", p.Prevalence);
    if (key == "trend") return pr.assumption("trend", p.Trend);
    if (key == "horizon") {
      pr.r.SkipSpace();
      std::int64_t h = 0;
      // For example, 20 or 0 is refused, and so is a value Int cannot read as an integer.
      if (!pr.r.Int(h) || h < 1 || h > 15) return pr.fail(quoted("horizon") + " peab olema täisarv vahemikus 1–15.");
      p.Horizon = h;
      return true;
    }
    if (key == "scenarios") {
      return pr.object("scenarios", [&](const std::string& id) {
        const std::string path = "scenarios." + id;
        // The entry is created before it is known whether the scenario exists. ApplyPatch refuses
        // unknown IDs.
        ScenarioEdit& e = p.Scenarios[id];
        return pr.object(path, [&](const std::string& k) {
          if (k == "name") {
            std::string name;
            if (!pr.text(path + ".name", name)) return false;
            // A name made only of spaces is refused, and the stored name is the trimmed one.
            if (text::TrimSpace(name).empty()) return pr.fail(quoted(path + ".name") + " ei tohi olla tühi.");
            if (text::CountChars(name) > kMaxNameChars) {
              return pr.fail(quoted(path + ".name") + " on liiga pikk: lubatud on kuni " +
                             std::to_string(kMaxNameChars) + " märki.");
            }
            e.Name = std::string(text::TrimSpace(name));
            return true;
          }
          if (k == "effect") return pr.assumption(path + ".effect", e.Effect);
          if (k == "compliance") return pr.assumption(path + ".compliance", e.Compliance);
          return pr.fail("Tundmatu võti " + quoted(path + "." + k) +
                         ": stsenaariumil saab muuta nime (name), mõju (effect) ja järgimist (compliance).");
        });
      });
    }
    return pr.fail("Tundmatu võti " + quoted(key) +
                   ": muuta saab välju fields, prevalence, trend, horizon ja scenarios.");
  });
  // Anything after the top-level object refuses the whole body, even when the object itself was
  // well-formed.
  if (ok && !pr.r.AtEnd()) ok = pr.fail("Päringu sisu järel on üleliigne sisu.");
  // Covers failures that returned false without setting a reason.
  if (!ok) return Error{pr.error.empty() ? std::string("Päringu sisu ei ole loetav.") : pr.error};
  return p;
}

Result<std::string> ApplyPatch(core::analysis::Analysis& a, const Patch& p, core::base::Time now) {
  // Every change goes into next. a is replaced only at the end, so any early return leaves it
  // untouched.
  core::analysis::Analysis next = a;  // a stays as it is on a refusal
  std::vector<std::string> changes;
  std::string why;
  for (const auto& [key, value] : p.Fields) {
    core::hypothesis::FieldKey k(key);
    const auto& order = core::hypothesis::FieldOrder();
    // The checks are repeated because a Patch may come from the form pages without passing through
    // ParsePatch.
    if (std::find(order.begin(), order.end(), k) == order.end()) {
      return Error{"Tundmatu hüpoteesi väli " + quoted("fields." + key) + "."};
    }
    if (auto bad = badText("fields." + key, value)) return Error{*bad};
    auto it = next.Hypothesis.Fields.find(k);
    // Compared with the trimmed value, so resending the same text with extra surrounding spaces is
    // not a change.
    if (it != next.Hypothesis.Fields.end() && it->second.Text == text::TrimSpace(value)) continue;
    core::hypothesis::Set(next.Hypothesis, k, value, core::provenance::Label(std::string(kUser)));
    changes.push_back("Muudetud väli: " + core::hypothesis::Title(k));
  }
  if (!applyAssumption(next.Prevalence, p.Prevalence, "prevalence", changes, why) ||
      !applyAssumption(next.Trend, p.Trend, "trend", changes, why)) {
    return Error{why};
  }
  if (p.Horizon) {
    // Checked again for patches that were built without ParsePatch.
    if (*p.Horizon < 1 || *p.Horizon > 15) return Error{quoted("horizon") + " peab olema täisarv vahemikus 1–15."};
    if (*p.Horizon != next.Horizon) {
      next.Horizon = *p.Horizon;
      changes.push_back("Muudetud ajahorisont: " + std::to_string(*p.Horizon) + " aastat");
    }
  }
  for (const auto& [id, e] : p.Scenarios) {
    const std::string path = "scenarios." + id;
    core::scenario::Scenario* sc = core::analysis::Scenario(next, id);
    // One unknown scenario ID refuses the whole patch, including the changes already made to next.
    if (sc == nullptr) return Error{"Tundmatu stsenaarium " + quoted(path) + ": analüüsis sellise tunnusega stsenaariumi ei ole."};
    if (e.Name && *e.Name != sc->Name) {
      sc->Name = *e.Name;
      sc->TextLabel = core::provenance::Label(std::string(kUser));
      changes.push_back("Muudetud stsenaariumi nimi: " + *e.Name);
    }
    if (!applyAssumption(sc->Effect, e.Effect, path + ".effect", changes, why) ||
        !applyAssumption(sc->Compliance, e.Compliance, path + ".compliance", changes, why)) {
      return Error{why};
    }
  }
  // When nothing changed, a is left as it is, there is no Recompute, and the change text is empty.
  if (changes.empty()) return std::string();
  core::analysis::Recompute(next, now);
  a = std::move(next);
  return joined(changes);
}

Result<Saved> Answer(Service& s, std::string_view id, std::string_view actor, std::string_view qid,
                     std::string_view answer, std::optional<std::int64_t> expected) {
  // The input checks come before overLimit, so a refused request takes nothing from the writer's
  // limit.
  if (auto ok = checkActor(actor); !ok.ok()) return ok.error();
  if (auto ok = Refusal(s, id, actor, Right::kWrite); !ok.ok()) return ok.error();
  if (text::TrimSpace(answer).empty()) return core::base::Invalid("Vastus on tühi: kirjuta vastus küsimusele.");
  if (size_t n = text::CountChars(answer); n > kMaxAnswerChars) {
    return core::base::Invalid("Vastus on liiga pikk: lubatud on kuni " + std::to_string(kMaxAnswerChars) +
                               " märki, saadeti " + std::to_string(n) + ".");
  }
  if (auto c = FirstControl(answer, true); !c.empty()) {
    return core::base::Invalid("Vastuses on lubamatu juhtmärk " + c +
                               ": lubatud on tavaline tekst, reavahetused ja tabulaatorid.");
  }
  if (auto ok = overLimit(s, id, actor); !ok.ok()) return ok.error();
  // One clock reading serves both the store's write and AnswerQuestion.
  const core::base::Time now = s.now();
  return written(*s.store, s.store->Update(id, actor, now, expected, noState, [&](core::analysis::Analysis& a) -> Result<std::string> {
    // This runs inside Update, so the length check sees the latest stored field, not the state the
    // writer saw.
    if (auto tooLong = fieldTooLong(a, qid, answer)) return core::base::Invalid(std::move(*tooLong));
    if (!core::analysis::AnswerQuestion(a, qid, answer, now)) {
      return core::base::NotFound("Küsimust ei leitud: " + std::string(qid));
    }
    return "Vastus küsimusele " + std::string(qid);
  }));
}

Result<Saved> Edit(Service& s, std::string_view id, std::string_view actor, std::string_view patch,
                   std::optional<std::int64_t> expected) {
  auto p = ParsePatch(patch);
  // The body is parsed before any actor, owner or limit check, so a malformed body never takes a
  // write.
  if (!p.ok()) return core::base::Invalid(p.error().message);
  return Edit(s, id, actor, *p, expected);
}

Result<Saved> Edit(Service& s, std::string_view id, std::string_view actor, const Patch& patch,
                   std::optional<std::int64_t> expected) {
  if (auto ok = checkActor(actor); !ok.ok()) return ok.error();
  if (auto ok = Refusal(s, id, actor, Right::kWrite); !ok.ok()) return ok.error();
  if (auto ok = overLimit(s, id, actor); !ok.ok()) return ok.error();
  const core::base::Time now = s.now();
  return written(*s.store, s.store->Update(id, actor, now, expected, noState, [&](core::analysis::Analysis& a) -> Result<std::string> {
    auto change = ApplyPatch(a, patch, now);
    // ApplyPatch's reasons are passed on as invalid input, and the stored state is left as it was.
    if (!change.ok()) return core::base::Invalid(change.error().message);
    return std::move(*change);
  }));
}

Result<Saved> Restore(Service& s, std::string_view id, std::string_view actor, std::int64_t n,
                      std::optional<std::int64_t> expected) {
  if (auto ok = checkActor(actor); !ok.ok()) return ok.error();
  if (auto ok = Refusal(s, id, actor, Right::kWrite); !ok.ok()) return ok.error();
  if (auto ok = overLimit(s, id, actor); !ok.ok()) return ok.error();
  const core::base::Time now = s.now();
  // n is passed where the other writes pass noState. The callback only marks Restored and
  // UpdatedAt and does not Recompute.
  return written(*s.store, s.store->Update(id, actor, now, expected, n, [&](core::analysis::Analysis& a) -> Result<std::string> {
    a.Restored = n;
    a.UpdatedAt = now.UTC();
    return "Taastatud versioon " + std::to_string(n);
  }));
}

Result<void> Remove(Service& s, std::string_view id, std::string_view actor, std::optional<std::int64_t> expected) {
  // Needs the delete right rather than the write right, and takes nothing from the write limit.
  if (auto ok = Refusal(s, id, actor, Right::kDelete); !ok.ok()) return ok.error();
  // A store failure is mapped through WriteError, as it is for Answer, Edit and Restore.
  if (auto done = s.store->Remove(id, expected); !done.ok()) return WriteError(*s.store, done.error());
  return core::base::Ok();
}

Result<std::optional<std::vector<Version>>> Versions(Service& s, std::string_view id) { return s.store->States(id); }

Result<std::optional<VersionPage>> VersionsPage(Service& s, std::string_view id, std::optional<std::int64_t> before) {
  // One more than shown tells whether there are older ones.
  auto got = s.store->StatesBefore(id, before.value_or(INT64_MAX), kVersionsPerPage + 1);
  if (!got.ok()) return got.error();
  if (!got->has_value()) return std::optional<VersionPage>();
  VersionPage page;
  page.versions = std::move(**got);
  // For example, 51 states returned means 50 are kept and older is the number of the 50th, the
  // oldest shown. The next page asks for the states below that number.
  if (static_cast<std::int64_t>(page.versions.size()) > kVersionsPerPage) {
    page.versions.resize(static_cast<size_t>(kVersionsPerPage));
    page.older = page.versions.back().Number;
  }
  return std::optional<VersionPage>(std::move(page));
}

Result<std::optional<std::int64_t>> BeforeParam(std::string_view query) {
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    // The min covers the last part, which has no '&' after it.
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    // The first "enne=" wins. Other parameters are skipped, and nothing is URL-decoded.
    if (!part.starts_with("enne=")) continue;
    std::string_view v = part.substr(5);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // For example, "enne=40" gives 40, while "enne=4a", "enne=" and "enne=0" are refused. A "-3"
    // parses but fails the n < 1 test.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) {
      return Error{"Parameeter „enne“ peab olema versiooni number (täisarv alates 1), saadeti „" +
                   text::Sanitize(v.substr(0, 40)) + "“."};
    }
    return std::optional<std::int64_t>(n);
  }
  return std::optional<std::int64_t>();
}

Result<std::optional<std::string>> VersionDocument(Service& s, std::string_view id, std::int64_t n) {
  return s.store->StateDocument(id, n);
}

Result<std::optional<std::int64_t>> CurrentVersion(Service& s, std::string_view id) {
  auto got = s.store->Current(id);
  if (!got.ok()) return got.error();
  if (!got->has_value()) return std::optional<std::int64_t>();
  // Current's pair carries the state number in second.
  return std::optional<std::int64_t>((*got)->second);
}

}  // namespace server
