/*
 * Holds helpers shared by the store backends: token-bucket rate limits with a bounded table per
 * actor, unpacking and checking saved states, applying a change to the current or an earlier
 * state, choosing a backend from the database name, the default database path and its folder, and
 * the newline-joined editors column. Limiter keeps its buckets in a map and a list of pointers to
 * the map's keys, ordered by last use. Take sweeps full buckets from the list's front and moves
 * the actor it served to the back, so the front is always the least recently used.
 */
#include "server/store/store.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "server/store/packing.h"
#include "server/store/postgres.h"
#include "server/store/sqlite.h"

namespace server {

using core::base::Error;
using core::base::Result;

// Returns 0 when a token is taken, or else whole seconds until one token. An empty b stands for a
// full bucket. Example: per_minute 6 gives 0.1 a second; with 0.4 tokens the wait is ceil(0.6 /
// 0.1) = 6. A zero or negative rate answers 60 and leaves b as it is.
std::int64_t TakeToken(std::optional<Bucket>& b, double now, double per_minute, double burst) {
  if (per_minute <= 0) return 60;
  const double rate = per_minute / 60.0;
  auto wait = [&](double tokens) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - tokens) / rate)));
  };
  if (!b) {
    // With burst below 1 a bucket could never hold a whole token, so none is made.
    if (burst < 1) return wait(burst);
    b = Bucket{burst - 1, now};
    return 0;
  }
  // Refills for the time elapsed, capped at burst; a clock that went backwards adds nothing
  // instead of draining.
  b->tokens = std::min(burst, b->tokens + std::max(0.0, now - b->at) * rate);
  b->at = now;
  if (b->tokens >= 1) {
    b->tokens -= 1;
    return 0;
  }
  return wait(b->tokens);
}

// True when the bucket would be full by now, where dropping it gives the same answer as keeping
// it.
bool Refilled(const Bucket& b, double now, double per_minute, double burst) {
  return per_minute > 0 && b.tokens + std::max(0.0, now - b.at) * (per_minute / 60.0) >= burst;
}

void Limiter::SetRate(double per_minute, double burst) {
  core::base::MutexLock lock(mu_);
  per_minute_ = per_minute;
  burst_ = burst;
}

void Limiter::Forget(const std::string& key) {
  // The key must be present: the result of find is used without a check.
  auto it = buckets_.find(key);
  order_.erase(it->second.place);
  buckets_.erase(it);
}

std::int64_t Limiter::Take(const std::string& actor, double now) {
  core::base::MutexLock lock(mu_);
  // A little of the sweep on every call: a full bucket is the same as none.
  for (int i = 0; i < 2 && !order_.empty(); ++i) {
    if (!Refilled(buckets_.find(*order_.front())->second.bucket, now, per_minute_, burst_)) break;
    Forget(*order_.front());
  }
  auto it = buckets_.find(actor);
  std::optional<Bucket> b;
  if (it != buckets_.end()) b = it->second.bucket;
  const std::int64_t wait = TakeToken(b, now, per_minute_, burst_);
  // Empty only when the actor had no bucket and none was made, so nothing is stored.
  if (!b) return wait;
  if (it == buckets_.end()) {
    while (!order_.empty() && buckets_.size() >= std::max<size_t>(1, max_actors_)) Forget(*order_.front());
    it = buckets_.try_emplace(actor, Entry{*b, {}}).first;
    // The list holds a pointer to the map's key; unordered_map nodes keep their address across
    // rehashing, so the pointer stays valid until the entry is erased.
    it->second.place = order_.insert(order_.end(), &it->first);
    return wait;
  }
  it->second.bucket = *b;
  // splice moves the node to the back without invalidating the iterator kept in the entry.
  order_.splice(order_.end(), order_, it->second.place);
  return wait;
}

std::int64_t Limiter::Wait(const std::string& actor, double now) {
  core::base::MutexLock lock(mu_);
  auto it = buckets_.find(actor);
  if (it == buckets_.end()) return 0;
  // Unknown actors wait 0.
  std::optional<Bucket> b = it->second.bucket;  // a copy: the taking is thrown away
  return TakeToken(b, now, per_minute_, burst_);
}

size_t Limiter::Size() {
  core::base::MutexLock lock(mu_);
  // SIZE_MAX marks a map and list that no longer agree.
  return buckets_.size() == order_.size() ? buckets_.size() : SIZE_MAX;  // the two always agree
}

bool Limiter::Holds(const std::string& actor) {
  core::base::MutexLock lock(mu_);
  return buckets_.count(actor) != 0;
}

Result<std::optional<std::string>> Store::Document(std::string_view id) {
  auto got = Current(id);
  if (!got.ok()) return got.error();
  if (!got->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*got)->first));
}

Result<void> UnpackAll(Record& r) {
  // The key states are plain or packed alone, so they unpack first, each once.
  std::unordered_map<std::int64_t, size_t> at;
  for (size_t i = 0; i < r.states.size(); ++i) at[r.states[i].first.Number] = i;
  // Results go to a separate vector so the lookups above still see the stored texts, and r changes
  // only once every state has read.
  std::vector<std::string> plain(r.states.size());
  for (size_t i = 0; i < r.states.size(); ++i) {
    auto doc = ReadState(r.states[i].second, [&](std::int64_t n) -> Result<std::optional<std::string>> {
      auto it = at.find(n);
      if (it == at.end()) return std::optional<std::string>();
      return std::optional<std::string>(r.states[it->second].second);
    });
    if (!doc.ok()) {
      return Error{"analüüsi „" + r.id + "“ versiooni " + std::to_string(r.states[i].first.Number) +
                   " ei saa lugeda: " + doc.error().message};
    }
    plain[i] = std::move(*doc);
  }
  for (size_t i = 0; i < r.states.size(); ++i) r.states[i].second = std::move(plain[i]);
  return core::base::Ok();
}

Result<void> CheckLatest(bool found, std::int64_t current, std::optional<std::int64_t> expected) {
  if (!found) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  // Without expected any current number is accepted.
  if (expected && *expected != current) return core::base::Conflict(std::string(kChangedMeanwhile));
  return core::base::Ok();
}

Result<Saved> ApplyChange(std::int64_t current, std::string doc, std::optional<std::int64_t> from,
                          const FetchState& fetch, const Change& change) {
  // With from, the change starts from that state, unpacked, instead of the current document;
  // current 41 with from 12 makes state 42 built on state 12.
  if (from) {
    auto stored = fetch(*from);
    if (!stored.ok()) return stored.error();
    if (!stored->has_value()) return core::base::NotFound("Analüüsil ei ole versiooni " + std::to_string(*from) + ".");
    auto plain = ReadState(**stored, fetch);
    if (!plain.ok()) return core::base::Internal("salvestatud analüüsi ei saa lugeda: " + plain.error().message);
    doc = std::move(*plain);
  }
  auto a = core::base::json::Read<core::analysis::Analysis>(doc);
  if (!a.ok()) return core::base::Internal("salvestatud analüüsi ei saa lugeda: " + a.error().message);
  auto text = change(*a);
  if (!text.ok()) return text.error();
  if (text->empty()) return Saved{std::move(doc), std::move(*a), current, ""};  // nothing changed: no new state
  auto written = core::base::json::Write(*a);
  if (!written.ok()) return core::base::Internal("analüüsi ei saa salvestada: " + written.error().message);
  return Saved{std::move(*written), std::move(*a), current + 1, std::move(*text)};
}

Result<core::analysis::Analysis> LastState(const Record& r) {
  // Requires at least one state and a last state whose ID matches the record's.
  if (r.states.empty()) return Error{"analüüsil „" + r.id + "“ ei ole ühtki olekut"};
  auto last = core::base::json::Read<core::analysis::Analysis>(r.states.back().second);
  if (!last.ok()) return Error{"analüüsi „" + r.id + "“ ei saa lugeda: " + last.error().message};
  if (last->ID != r.id) return Error{"analüüsi „" + r.id + "“ viimase oleku tunnus on „" + last->ID + "“"};
  return last;
}

// Only these two prefixes select PostgreSQL; every other name, those starting with "file:"
// included, goes to SQLite.
bool IsPostgresURL(std::string_view db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

Result<std::unique_ptr<Store>> OpenStore(const std::string& db) {
  if (IsPostgresURL(db)) {
    auto pg = OpenPostgres(db);
    if (!pg.ok()) return pg.error();
    return std::unique_ptr<Store>(std::move(*pg));
  }
  auto lite = OpenSqlite(db);
  if (!lite.ok()) return lite.error();
  return std::unique_ptr<Store>(std::move(*lite));
}

std::string DefaultDatabasePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only absolute values are used; a relative XDG_DATA_HOME or HOME is skipped, and an empty
  // string means neither is usable.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kaalukoda/kaalukoda.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/kaalukoda/kaalukoda.db";
  return "";
}

Result<void> MakeDatabaseFolder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // An existing folder keeps its permissions; only a folder made here is narrowed.
  if (parent.empty() || std::filesystem::exists(parent, ec)) return core::base::Ok();
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error{"andmebaasi kausta „" + parent.string() + "“ ei saa luua: " + ec.message()};
  // Only the last folder gets owner_all (0700); intermediate folders keep the default modes.
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  if (ec) return Error{"andmebaasi kausta „" + parent.string() + "“ õigusi ei saa seada: " + ec.message()};
  return core::base::Ok();
}

std::string JoinEditors(const std::vector<std::string>& editors) {
  std::string out;
  for (const auto& e : editors) {
    if (!out.empty()) out.push_back('\n');
    out += e;
  }
  return out;
}

// Empty segments are skipped, so an empty column gives no editors and "a\n\nb" gives a and b.
std::vector<std::string> SplitEditors(std::string_view column) {
  std::vector<std::string> out;
  while (!column.empty()) {
    size_t nl = column.find('\n');
    std::string_view name = column.substr(0, nl);
    if (!name.empty()) out.emplace_back(name);
    column.remove_prefix(nl == std::string_view::npos ? column.size() : nl + 1);
  }
  return out;
}

}  // namespace server
