// The store in one SQLite file, the embedded default of one machine.
//
// Writes are serialised on one connection; reads go through a connection of
// their own and never wait for a writer, neither this store's nor another
// program's (a file database is in WAL mode). For ":memory:" both are the
// same connection. Creation limits and sessions are kept in this process's
// memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "core/base/mutex.h"
#include "server/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// The SQLite application id that marks a Kaalukoda database ("KLKD").
inline constexpr std::int32_t kApplicationID = 0x4b4c4b44;

// The schema's number (PRAGMA user_version): 1 keeps every saved state; 2
// adds each analysis's editors; 3 keeps new states packed
// (server/store/packing.h) and the removals under way. A database of schema
// 0 (without states) is brought to 1 when opened, each analysis becoming its
// own state 1, and older ones up to 3, their states staying as they are
// (plain states still read).
inline constexpr int kSchemaVersion = 3;

class SqliteStore final : public Store {
 public:
  ~SqliteStore() override;

  std::string Name() const override { return path; }
  [[nodiscard]] core::base::Result<std::string> Put(const core::analysis::Analysis& a, std::string_view owner) override;
  [[nodiscard]] core::base::Result<void> PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) override;
  [[nodiscard]] core::base::Result<std::optional<std::pair<std::string, std::int64_t>>> Current(std::string_view id) override;
  [[nodiscard]] core::base::Result<Saved> Update(std::string_view id, std::string_view actor, core::base::Time at,
                                   std::optional<std::int64_t> expected, std::optional<std::int64_t> from,
                                   const Change& change) override;
  [[nodiscard]] core::base::Result<std::optional<Access>> AccessOf(std::string_view id) override;
  [[nodiscard]] core::base::Result<bool> SetEditors(std::string_view id, const std::vector<std::string>& editors) override;
  [[nodiscard]] core::base::Result<void> Remove(std::string_view id, std::optional<std::int64_t> expected) override;
  [[nodiscard]] core::base::Result<std::optional<std::vector<server::Version>>> States(std::string_view id) override;
  [[nodiscard]] core::base::Result<std::optional<std::vector<server::Version>>> StatesBefore(std::string_view id,
                                                                              std::int64_t before,
                                                                              std::int64_t limit) override;
  [[nodiscard]] core::base::Result<std::optional<std::string>> StateDocument(std::string_view id, std::int64_t n) override;
  [[nodiscard]] core::base::Result<std::vector<core::store::Summary>> List(std::string_view owner) override;
  [[nodiscard]] core::base::Result<std::uint64_t> Version() override;
  [[nodiscard]] core::base::Result<std::int64_t> Count() override;
  [[nodiscard]] core::base::Result<std::optional<std::string>> CachedReply(std::string_view key) override;
  [[nodiscard]] core::base::Result<void> KeepReply(std::string_view key, std::string_view model, std::string_view body) override;
  [[nodiscard]] core::base::Result<std::int64_t> TakeCreation(std::string_view actor, double now, double per_minute,
                                                double burst) override;
  [[nodiscard]] core::base::Result<std::int64_t> TakeWrite(std::string_view id, std::string_view actor, double now,
                                             double per_minute, double burst) override;
  [[nodiscard]] core::base::Result<std::optional<Session>> GetSession(std::string_view id, double now) override;
  [[nodiscard]] core::base::Result<bool> PutSession(std::string_view id, const Session& s, double now) override;
  [[nodiscard]] core::base::Result<void> DropSession(std::string_view id) override;
  [[nodiscard]] core::base::Result<void> Ping() override;
  [[nodiscard]] core::base::Result<Counts> Tally() override;
  [[nodiscard]] core::base::Result<std::vector<std::string>> IDs() override;
  [[nodiscard]] core::base::Result<std::optional<Record>> Export(std::string_view id) override;
  [[nodiscard]] core::base::Result<void> Import(const Record& r) override;
  [[nodiscard]] core::base::Result<std::vector<KeptReply>> Replies() override;

  // How long a write waits for another program's lock (5 s unless set).
  void SetBusyTimeout(int ms) EXCLUDES(mu);
  // How many sessions and creation buckets this process keeps now.
  size_t SessionsKept() EXCLUDES(memory_mu);
  size_t CreationBuckets() EXCLUDES(memory_mu);

 private:
  struct Ops;  // the statements' helpers (sqlite.cc)
  friend core::base::Result<std::unique_ptr<SqliteStore>> OpenSqlite(const std::string& path, bool read_only);
  friend core::base::Result<std::int64_t> FinishRemovals(SqliteStore& st);

  std::string path;
  bool shared = false;  // reads and writes go through one connection (":memory:")
  // Writing: the connection and its statements, used under mu.
  core::base::Mutex mu;
  sqlite3* db GUARDED_BY(mu) = nullptr;
  sqlite3_stmt* put GUARDED_BY(mu) = nullptr;
  sqlite3_stmt* put_state GUARDED_BY(mu) = nullptr;    // a row of versions
  sqlite3_stmt* drop_states GUARDED_BY(mu) = nullptr;  // the versions of one analysis
  sqlite3_stmt* latest GUARDED_BY(mu) = nullptr;       // the current number and document
  sqlite3_stmt* state GUARDED_BY(mu) = nullptr;        // one state's document
  sqlite3_stmt* advance GUARDED_BY(mu) = nullptr;      // the analyses row after a change
  sqlite3_stmt* drop GUARDED_BY(mu) = nullptr;         // the analyses row
  sqlite3_stmt* set_editors GUARDED_BY(mu) = nullptr;  // the editors of one analysis
  int busy_ms GUARDED_BY(mu) = 5000;                   // how long a write waits for another program's lock
  std::atomic<std::uint64_t> writes{0};                // commits made through this store
  // Reading: the connection (db itself when shared) and its statements, used
  // under read_mu (and mu as well when shared).
  core::base::Mutex read_mu;
  sqlite3* reader GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* get GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* list_all GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* list_owner GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* count GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* data_version GUARDED_BY(read_mu) = nullptr;
  sqlite3_stmt* read_states GUARDED_BY(read_mu) = nullptr;  // the version list
  sqlite3_stmt* read_state GUARDED_BY(read_mu) = nullptr;   // one state's document
  sqlite3_stmt* read_access GUARDED_BY(read_mu) = nullptr;  // the owner and editors
  // The creation and write limits and the sessions of this process.
  core::base::Mutex memory_mu;
  Limiter creations GUARDED_BY(memory_mu);
  Limiter writes_limit GUARDED_BY(memory_mu);
  std::unordered_map<std::string, Session> sessions GUARDED_BY(memory_mu);
  // (Expires, id) of every one of sessions
  std::set<std::pair<double, std::string>> session_expiry GUARDED_BY(memory_mu);
};

// Finishes every removal under way (see Store::Remove): the states of each
// removed analysis in short transactions, then its note. How many removals
// it finished, or the database's error.
[[nodiscard]] core::base::Result<std::int64_t> FinishRemovals(SqliteStore& st);

// Opens (or creates) the SQLite database at path, or an in-memory one for
// ":memory:". path is always a file name, never an SQLite URI ("file:…" names
// a file). A new file and its WAL and shared-memory files are readable and
// writable by the owner only (0600); the folder must exist. A file database
// runs in WAL mode. Fails with an Estonian message, changing nothing, when
// the folder does not exist or the file cannot be opened for writing, is not
// an SQLite database, is damaged, belongs to another program or to a newer
// Kaalukoda. With read_only the file must exist and be of this schema, and
// nothing in it is changed (its journal mode included); writes then fail.
[[nodiscard]] core::base::Result<std::unique_ptr<SqliteStore>> OpenSqlite(const std::string& path, bool read_only = false);

}  // namespace server
