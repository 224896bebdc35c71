// The analysis store: every analysis in its wire form with the columns that
// the list needs, every saved state of each analysis (state 1 is the analysis
// as created), the language model's reply cache, the creation limits and the
// workspace's sessions. One interface, two databases: an SQLite file on one
// machine (sqlite.h) and PostgreSQL for several service instances (postgres.h).
//
//   auto db = server::OpenStore("/var/lib/kaalukoda/kaalukoda.db");  // or ":memory:", "postgresql://…"
//   if (!db.ok()) { report(db.error().message); }
//   (*db)->Put(analysis, owner);                      // one transaction, durable when it returns
//   auto doc = (*db)->Document(id);                   // the stored wire form, or nothing
//   auto out = (*db)->Update(id, actor, now, expected, {}, change);  // a new state from the latest
//
// Every Store is safe to use from several threads at once; every write is one
// transaction on the latest state, also when other programs write the same
// database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "core/store/store.h"
#include "server/store/packing.h"

namespace server {

// One saved state of an analysis: its number (1 for the first), when and by
// whom it was saved, and what changed ("Vastus küsimusele q2",
// "Muudetud eeldus: Mõju", "Taastatud versioon 2").
struct Version {
  std::int64_t Number = 0;
  core::base::Time At;
  std::string Actor, Change;
  friend bool operator==(const Version&, const Version&) = default;
};

// A Version in the version list reply: {"version", "at", "actor", "change"}.
constexpr auto JsonFields(const Version*) {
  namespace json = core::base::json;
  return std::tuple{json::F("version", &Version::Number), json::F("at", &Version::At),
                    json::F("actor", &Version::Actor), json::F("change", &Version::Change)};
}

// A state that Update saved (or, when change is empty, the current one that
// it left as it was): its wire form, its record, its number and its change
// text ("Vastus küsimusele q2").
struct Saved {
  std::string document;
  core::analysis::Analysis analysis;
  std::int64_t version = 0;
  std::string change;
};

// The message of a refused write whose expected state is no longer the current one (kConflict).
inline constexpr std::string_view kChangedMeanwhile = "Analüüsi on vahepeal muudetud. Laadi see uuesti.";

// A change to an analysis for Store::Update: edits a in place and returns
// the change text to save it (empty: nothing changed, nothing saved), or a
// refusal (its kind and Estonian reason) that stores nothing.
using Change = std::function<core::base::Result<std::string>(core::analysis::Analysis& a)>;

// The latest-state check of a write, written once for every database: no
// row (found false) is kNotFound, an expected state other than current is
// kConflict with kChangedMeanwhile.
[[nodiscard]] core::base::Result<void> CheckLatest(bool found, std::int64_t current,
                                                   std::optional<std::int64_t> expected);

// The rules of Update once the current state (number current, document doc)
// is read under the write lock: state `from` instead when given (kNotFound
// when there is none), change applied. The state to save as current + 1, or
// the current one unchanged when change gives no text. change's refusal
// passes on as it is; a state that does not read is kInternal.
[[nodiscard]] core::base::Result<Saved> ApplyChange(std::int64_t current, std::string doc,
                                                    std::optional<std::int64_t> from, const FetchState& fetch,
                                                    const Change& change);

// A workspace session: its form token, whether it has signed in, the user it
// signed in as (empty for the single shared token or an open service) and
// when it expires (Unix seconds).
struct Session {
  std::string Csrf;
  bool SignedIn = false;
  std::string User;
  double Expires = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// At most this many unexpired sessions are kept; a sign-in beyond them is
// refused (Store::PutSession) rather than ending anyone else's session.
inline constexpr size_t kMaxSessions = 10000;

// Who may change an analysis besides the service's administrators: its owner
// (the user who created it; empty for none, as for the sample analyses) and
// the users the owner named as its editors. Not a state of the document: a
// change of editors saves no state and leaves the document as it is.
struct Access {
  std::string Owner;
  std::vector<std::string> Editors;  // sorted, each once
  friend bool operator==(const Access&, const Access&) = default;
};

// The editors as one column holds them: the names joined by line breaks (a
// user name has no white space), and back.
std::string JoinEditors(const std::vector<std::string>& editors);
std::vector<std::string> SplitEditors(std::string_view column);

// A token bucket of the creation limit: tokens left at time `at` (seconds).
struct Bucket {
  double tokens = 0;
  double at = 0;
};

// Takes one token from b (nothing: a full bucket) at now, refilled at
// per_minute up to burst: 0 when taken, otherwise the whole seconds until the
// next token (at least 1), b then holding the refilled tokens. A refused
// caller without a bucket gets none (b stays empty).
std::int64_t TakeToken(std::optional<Bucket>& b, double now, double per_minute, double burst);

// True when b has refilled to burst by now: the same as no bucket.
bool Refilled(const Bucket& b, double now, double per_minute, double burst);

// Token buckets in memory, one per key, for at most `max_actors` keys (the
// least recently seen one is forgotten first). Safe from any thread.
class Limiter {
 public:
  explicit Limiter(double per_minute = 30, double burst = 30, size_t max_actors = 10000)
      : per_minute_(per_minute), burst_(burst), max_actors_(max_actors) {}

  // The rate (per minute) and the burst from now on.
  void SetRate(double per_minute, double burst) EXCLUDES(mu_);

  // Takes one for actor at now (seconds) with TakeToken. Each call also
  // forgets up to two of the least recently seen actors whose bucket has
  // refilled.
  std::int64_t Take(const std::string& actor, double now) EXCLUDES(mu_);

  // The seconds until actor could take one at now (0: at once), taking nothing.
  std::int64_t Wait(const std::string& actor, double now) EXCLUDES(mu_);

  // How many actors have a bucket now, and whether actor has one.
  size_t Size() EXCLUDES(mu_);
  bool Holds(const std::string& actor) EXCLUDES(mu_);

 private:
  struct Entry {
    Bucket bucket;
    std::list<const std::string*>::iterator place;  // in order_
  };
  void Forget(const std::string& key) REQUIRES(mu_);

  core::base::Mutex mu_;
  double per_minute_ GUARDED_BY(mu_);
  double burst_ GUARDED_BY(mu_);
  const size_t max_actors_;
  std::unordered_map<std::string, Entry> buckets_ GUARDED_BY(mu_);
  std::list<const std::string*> order_ GUARDED_BY(mu_);  // the keys of buckets_, least recently seen first
};

// A removal's states go in transactions that hold the write lock about this
// long each, kRemovalBatch states at a time.
inline constexpr std::chrono::milliseconds kRemovalSlice{20};
inline constexpr int kRemovalBatch = 64;

// What a database holds, for the service's logs and the migration's counts.
struct Counts {
  std::int64_t analyses = 0, states = 0, replies = 0;
};

// A kept model reply, as a copy between databases moves it.
struct KeptReply {
  std::string key, model, body;
};

// One analysis with every saved state, as a copy between databases moves it.
struct Record {
  std::string id, owner;
  std::vector<std::pair<Version, std::string>> states;  // oldest first, each with its wire form
};

// Unpacks every state of r in place (server/store/packing.h: a packed state
// against its key state among r's states). An Estonian reason when one does
// not unpack.
[[nodiscard]] core::base::Result<void> UnpackAll(Record& r);

// The analysis of r's last state, which Import makes the current one; an
// Estonian reason when r has no state or the last one does not read as
// analysis r.id.
[[nodiscard]] core::base::Result<core::analysis::Analysis> LastState(const Record& r);

// The connections of a store's pool: how many there are, how many are in
// use now and how many callers wait for one; and how many of the statements
// that now and then forget refilled limits and expired sessions failed.
struct PoolUse {
  int size = 0, in_use = 0, waiting = 0;
  std::uint64_t prune_errors = 0;
};

struct Store {
  virtual ~Store() = default;

  // The database for messages: the file name, or the URL without its password.
  virtual std::string Name() const = 0;

  // Writes the analysis (its wire form and its list columns) under its ID, in
  // one transaction, replacing an analysis with the same ID and its states:
  // the analysis is state 1, saved at its UpdatedAt by owner with the change
  // "Loodud". owner is the actor that created it (empty for none). Fails with
  // an Estonian message when the document cannot be written or the database
  // refuses the write (also when it is locked or unreachable for too long);
  // otherwise the document as stored, which is also the wire form to send.
  [[nodiscard]] virtual core::base::Result<std::string> Put(const core::analysis::Analysis& a, std::string_view owner) = 0;

  // Writes several analyses in one transaction: all of them or none.
  [[nodiscard]] virtual core::base::Result<void> PutAll(const std::vector<core::analysis::Analysis>& all,
                                          std::string_view owner) = 0;

  // The stored wire form of the analysis with this exact ID (any bytes, NUL
  // included) and the number of its current state, read together, or nothing
  // when there is none.
  [[nodiscard]] virtual core::base::Result<std::optional<std::pair<std::string, std::int64_t>>> Current(std::string_view id) = 0;

  // The stored wire form alone (see Current).
  [[nodiscard]] core::base::Result<std::optional<std::string>> Document(std::string_view id);

  // One transaction on the latest state of analysis id: reads it (or state
  // `from` when given), applies change, and saves the result as a new state
  // at `at` by actor, which also becomes the current analysis. Waits for
  // other writers instead of failing, so that writers that change different
  // parts all land. The new state; kNotFound when there is no such analysis
  // or state `from`; kConflict with kChangedMeanwhile when expected is given
  // and the current state is another; change's own refusal; kInternal when
  // the database fails (kUnavailable when it cannot be reached). Nothing is
  // stored unless it succeeds; a change with an empty change text stores
  // nothing either and gives the current state.
  [[nodiscard]] virtual core::base::Result<Saved> Update(std::string_view id, std::string_view actor,
                                                         core::base::Time at, std::optional<std::int64_t> expected,
                                                         std::optional<std::int64_t> from, const Change& change) = 0;

  // The owner and editors of analysis id, or nothing when there is none.
  [[nodiscard]] virtual core::base::Result<std::optional<Access>> AccessOf(std::string_view id) = 0;

  // Makes editors (sorted, each once) the editors of analysis id: true when
  // done, false when there is no such analysis. Saves no state.
  [[nodiscard]] virtual core::base::Result<bool> SetEditors(std::string_view id, const std::vector<std::string>& editors) = 0;

  // Removes analysis id and all its states: kNotFound when there is none,
  // kConflict when expected is given and is not the current state, kInternal
  // (kUnavailable) when the database fails. The analysis goes first, in one short transaction, so
  // that from then on no reader sees it or any of its states; its states
  // then go in small batches, each its own transaction, so that other
  // writers never wait long. A removal cut short (a crash) is finished when
  // the database is opened next.
  [[nodiscard]] virtual core::base::Result<void> Remove(std::string_view id, std::optional<std::int64_t> expected) = 0;

  // The saved states of analysis id, newest first, or nothing when there is none.
  [[nodiscard]] virtual core::base::Result<std::optional<std::vector<server::Version>>> States(std::string_view id) = 0;

  // At most limit saved states of analysis id numbered below before, newest
  // first (an empty list when there are none), or nothing when there is no
  // such analysis.
  [[nodiscard]] virtual core::base::Result<std::optional<std::vector<server::Version>>> StatesBefore(std::string_view id,
                                                                                      std::int64_t before,
                                                                                      std::int64_t limit) = 0;

  // The wire form of state n of analysis id, or nothing.
  [[nodiscard]] virtual core::base::Result<std::optional<std::string>> StateDocument(std::string_view id, std::int64_t n) = 0;

  // The list entries, newest UpdatedAt first (equal times by ID); only those
  // whose owner equals owner when owner is not empty.
  [[nodiscard]] virtual core::base::Result<std::vector<core::store::Summary>> List(std::string_view owner) = 0;

  // A number that changes whenever the stored analyses may have changed,
  // through this Store or through any other connection to the same database.
  [[nodiscard]] virtual core::base::Result<std::uint64_t> Version() = 0;

  // How many analyses the database holds.
  [[nodiscard]] virtual core::base::Result<std::int64_t> Count() = 0;

  // The language model's reply body kept under key, or nothing.
  [[nodiscard]] virtual core::base::Result<std::optional<std::string>> CachedReply(std::string_view key) = 0;

  // Keeps body (a model reply that was used) under key, replacing one kept
  // before; model names the model that gave it.
  [[nodiscard]] virtual core::base::Result<void> KeepReply(std::string_view key, std::string_view model,
                                             std::string_view body) = 0;

  // Takes one creation from actor's limit at now (Unix seconds) with
  // TakeToken: 0 when allowed, otherwise the seconds to wait. The SQLite
  // store counts in this process's memory; a shared database counts in the
  // database, so that the limit holds whichever instance a request reaches.
  [[nodiscard]] virtual core::base::Result<std::int64_t> TakeCreation(std::string_view actor, double now, double per_minute,
                                                        double burst) = 0;

  // Takes one write (an answer, an edit, a restore) of actor on analysis id
  // at now with TakeToken, the same way: 0 when allowed, otherwise the
  // seconds to wait; counted in the database when it is shared.
  [[nodiscard]] virtual core::base::Result<std::int64_t> TakeWrite(std::string_view id, std::string_view actor, double now,
                                                     double per_minute, double burst) = 0;

  // The session with this id, or nothing when there is none or it has
  // expired by now (Unix seconds).
  [[nodiscard]] virtual core::base::Result<std::optional<Session>> GetSession(std::string_view id, double now) = 0;

  // Keeps session s under id (replacing one kept before): true when kept;
  // false, keeping nothing, when kMaxSessions unexpired sessions are kept
  // already and id is not one of them. A kept session is never forgotten to
  // make room for another; only expired ones are.
  [[nodiscard]] virtual core::base::Result<bool> PutSession(std::string_view id, const Session& s, double now) = 0;

  // Forgets the session with this id.
  [[nodiscard]] virtual core::base::Result<void> DropSession(std::string_view id) = 0;

  // The key that signs the form tokens of visitors without a session when the
  // database holds one for every instance that shares it; empty when each
  // process makes its own (sessions then live in that process too).
  virtual std::string FormKey() const { return ""; }

  // Succeeds when the database answers now; an Estonian message otherwise.
  [[nodiscard]] virtual core::base::Result<void> Ping() = 0;

  // True while the database cannot be reached (its server down, the network
  // cut): a call that failed then is answered with 503, not 500. A file
  // database is always reachable.
  virtual bool Unreachable() const { return false; }

  // The connection pool's use now (all zero for a store without a pool).
  virtual PoolUse Pool() const { return {}; }

  // How many analyses, states and cached replies the database holds.
  [[nodiscard]] virtual core::base::Result<Counts> Tally() = 0;

  // The IDs of every analysis, in ID order.
  [[nodiscard]] virtual core::base::Result<std::vector<std::string>> IDs() = 0;

  // Analysis id with its owner and every saved state, or nothing.
  [[nodiscard]] virtual core::base::Result<std::optional<Record>> Export(std::string_view id) = 0;

  // Writes r as it is (owner, states and numbers kept, its last state the
  // current one) in one transaction, replacing an analysis with the same ID.
  [[nodiscard]] virtual core::base::Result<void> Import(const Record& r) = 0;

  // Every cached reply, in key order.
  [[nodiscard]] virtual core::base::Result<std::vector<KeptReply>> Replies() = 0;
};

// True when db names a PostgreSQL database ("postgresql://…" or "postgres://…").
bool IsPostgresURL(std::string_view db);

// Opens the store that db names: a PostgreSQL URL, ":memory:" for an SQLite
// database of this process only, or an SQLite file (see OpenSqlite). The
// schema is created or brought up to date; a database of a newer schema is
// refused. Fails with an Estonian message, changing nothing, otherwise.
[[nodiscard]] core::base::Result<std::unique_ptr<Store>> OpenStore(const std::string& db);

// Creates the folder that path's file goes in, with any folders above it; the
// folder itself is made accessible by the owner only (0700). Nothing to do
// when it exists. An Estonian message when it cannot be made.
[[nodiscard]] core::base::Result<void> MakeDatabaseFolder(const std::string& path);

// The default database file: $XDG_DATA_HOME/kaalukoda/kaalukoda.db, or
// ~/.local/share/kaalukoda/kaalukoda.db when XDG_DATA_HOME is unset or not
// absolute. Empty when neither XDG_DATA_HOME nor HOME gives a place.
std::string DefaultDatabasePath();

}  // namespace server
