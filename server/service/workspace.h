// The operations that change a stored analysis: answering a question, editing
// the user's inputs, restoring an earlier state. Each is one transaction on
// the latest saved state and keeps every state; with users, each first asks
// the owner rule (server/users/owners.h) and refuses others (kRefused); the JSON API (server/api) and
// the workspace's form pages both call these, never each other. They answer
// in domain terms (core::base::Error kinds); server/api/problem.h chooses the statuses.
//
//   auto out = server::Answer(service, id, actor, "q2", "Umbes 30% noortest", expected);
//   if (!out.ok()) show(out.error().message);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "server/store/store.h"

namespace server {

struct Service;

// Longest accepted answer or hypothesis field text, in characters.
inline constexpr size_t kMaxAnswerChars = 2000;

// Longest text a hypothesis field may reach by answers joined to it, in
// characters: an answer that would make it longer is refused.
inline constexpr size_t kMaxFieldChars = 20000;

// A new value, half-width and basis for one assumption; any may be absent.
// Basis is set by the workspace's pages only (a PATCH body cannot carry it).
struct AssumptionEdit {
  std::optional<double> Value, Half;
  std::optional<std::string> Basis;
};

// The edit of one scenario: its name and its two assumptions.
struct ScenarioEdit {
  std::optional<std::string> Name;
  AssumptionEdit Effect, Compliance;
};

// An edit of the user's inputs; what is absent stays as it is.
struct Patch {
  std::map<std::string, std::string> Fields;  // hypothesis field key → text
  AssumptionEdit Prevalence, Trend;
  std::optional<std::int64_t> Horizon;
  std::map<std::string, ScenarioEdit> Scenarios;  // by scenario ID
};

// The patch of a PATCH request body: one JSON object with any of "fields"
// (key → text, keys among the nine hypothesis fields), "prevalence" and
// "trend" ({"value", "half"} numbers), "horizon" (integer 1–15) and
// "scenarios" (ID → {"name", "effect", "compliance"}). An Estonian reason
// naming the offending key for anything else, a wrong type, null included,
// or a text over kMaxAnswerChars characters.
[[nodiscard]] core::base::Result<Patch> ParsePatch(std::string_view body);

// Applies p to a: changed fields and assumptions labelled "KASUTAJA" (an
// assumption's Basis replaced when its edit carries one), then
// Recompute at now when anything changed. Returns the change text (the
// changes joined with "; ", such as "Muudetud eeldus: Mõju"; empty when
// nothing changed), or an Estonian reason naming the offending key, with a
// unchanged, for an unknown scenario, a value outside an assumption's
// Min…Max or a negative half-width.
[[nodiscard]] core::base::Result<std::string> ApplyPatch(core::analysis::Analysis& a, const Patch& p, core::base::Time now);

// Answers question qid of analysis id with AnswerQuestion at the service's
// clock and saves the new state. expected: the state the writer saw (If-Match),
// or nothing to write on whatever is latest. Not found "Küsimust ei leitud: " + qid
// when no question has the id; invalid for an empty answer or one over 2 000
// characters, and "Välja „…“ tekst on liiga pikk: …" when the field the
// question names would grow past kMaxFieldChars. Answers, edits and restores
// take from the writer's limit on the analysis (Service::write_per_minute):
// limited, with the wait, over it. Other refusals: the owner rule (Refusal),
// changed meanwhile, StoreError.
[[nodiscard]] core::base::Result<Saved> Answer(Service& s, std::string_view id, std::string_view actor, std::string_view qid,
               std::string_view answer, std::optional<std::int64_t> expected);

// Applies an edit of the user's inputs given as the JSON object the PATCH
// request carries ("fields", "prevalence", "trend", "horizon", "scenarios"):
// changed fields and assumptions labelled "KASUTAJA", then Recompute. Invalid with
// a detail naming the offending key, storing nothing, for unknown keys,
// values outside an assumption's bounds or negative half-widths.
[[nodiscard]] core::base::Result<Saved> Edit(Service& s, std::string_view id, std::string_view actor, std::string_view patch,
             std::optional<std::int64_t> expected);

// Edit with a patch already read (the form pages build one from their fields).
[[nodiscard]] core::base::Result<Saved> Edit(Service& s, std::string_view id, std::string_view actor, const Patch& patch,
             std::optional<std::int64_t> expected);

// Saves a new state equal to state n, with Restored = n and UpdatedAt now.
[[nodiscard]] core::base::Result<Saved> Restore(Service& s, std::string_view id, std::string_view actor, std::int64_t n,
                std::optional<std::int64_t> expected);

// Removes analysis id with all its states as actor, or the refusal: the owner
// rule (server/users/owners.h), not found, changed meanwhile, StoreError.
[[nodiscard]] core::base::Result<void> Remove(Service& s, std::string_view id, std::string_view actor, std::optional<std::int64_t> expected);

// The saved states of analysis id, newest first; nothing when there is no such analysis.
[[nodiscard]] core::base::Result<std::optional<std::vector<Version>>> Versions(Service& s, std::string_view id);

// Saved states shown at once: the version list and the history page show
// this many, and "?enne=N" the ones before state N.
inline constexpr std::int64_t kVersionsPerPage = 50;

// One page of the saved states of analysis id, newest first: at most
// kVersionsPerPage numbered below before (nothing: from the newest), and
// the number to ask for the next older page with (0 when there are no
// older ones). Nothing when there is no such analysis.
struct VersionPage {
  std::vector<Version> versions;
  std::int64_t older = 0;
};
[[nodiscard]] core::base::Result<std::optional<VersionPage>> VersionsPage(Service& s, std::string_view id,
                                                            std::optional<std::int64_t> before);

// The number of "enne" in a query string ("enne=40&…"): nothing when it is
// absent, an Estonian reason when it is not a whole number from 1 up.
[[nodiscard]] core::base::Result<std::optional<std::int64_t>> BeforeParam(std::string_view query);

// The wire form of state n of analysis id, or nothing.
[[nodiscard]] core::base::Result<std::optional<std::string>> VersionDocument(Service& s, std::string_view id, std::int64_t n);

// The number of the current state of analysis id, or nothing.
[[nodiscard]] core::base::Result<std::optional<std::int64_t>> CurrentVersion(Service& s, std::string_view id);

}  // namespace server
