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
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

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

struct SqliteStore final : Store {
  std::string path;
  // Writing: the connection and its statements, used under mu.
  std::mutex mu;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* put_state = nullptr;    // a row of versions
  sqlite3_stmt* drop_states = nullptr;  // the versions of one analysis
  sqlite3_stmt* latest = nullptr;       // the current number and document
  sqlite3_stmt* state = nullptr;        // one state's document
  sqlite3_stmt* advance = nullptr;      // the analyses row after a change
  sqlite3_stmt* drop = nullptr;         // the analyses row
  sqlite3_stmt* set_editors = nullptr;  // the editors of one analysis
  std::atomic<std::uint64_t> writes{0};  // commits made through this store
  int busy_ms = 5000;                    // how long a write waits for another program's lock
  // Reading: the connection (db itself for ":memory:") and its statements,
  // used under read_mu (under mu when reader is db).
  std::mutex read_mu;
  sqlite3* reader = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* list_all = nullptr;
  sqlite3_stmt* list_owner = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* data_version = nullptr;
  sqlite3_stmt* read_states = nullptr;  // the version list
  sqlite3_stmt* read_state = nullptr;   // one state's document
  sqlite3_stmt* read_access = nullptr;  // the owner and editors
  // The creation and write limits and the sessions of this process, under memory_mu.
  std::mutex memory_mu;
  Limiter creations;
  Limiter writes_limit;
  std::unordered_map<std::string, Session> sessions;
  std::set<std::pair<double, std::string>> session_expiry;  // (Expires, id) of every one of sessions

  ~SqliteStore() override;

  std::string Name() const override { return path; }
  core::base::Result<std::string> Put(const core::analysis::Analysis& a, std::string_view owner) override;
  core::base::Result<bool> PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) override;
  core::base::Result<std::optional<std::pair<std::string, std::int64_t>>> Current(std::string_view id) override;
  Outcome Update(std::string_view id, std::string_view actor, core::base::Time at, std::optional<std::int64_t> expected,
                 std::optional<std::int64_t> from, const Change& change) override;
  core::base::Result<std::optional<Access>> AccessOf(std::string_view id) override;
  core::base::Result<bool> SetEditors(std::string_view id, const std::vector<std::string>& editors) override;
  Outcome Remove(std::string_view id, std::optional<std::int64_t> expected) override;
  core::base::Result<std::optional<std::vector<server::Version>>> States(std::string_view id) override;
  core::base::Result<std::optional<std::vector<server::Version>>> StatesBefore(std::string_view id,
                                                                              std::int64_t before,
                                                                              std::int64_t limit) override;
  core::base::Result<std::optional<std::string>> StateDocument(std::string_view id, std::int64_t n) override;
  core::base::Result<std::vector<core::store::Summary>> List(std::string_view owner) override;
  core::base::Result<std::uint64_t> Version() override;
  core::base::Result<std::int64_t> Count() override;
  core::base::Result<std::optional<std::string>> CachedReply(std::string_view key) override;
  core::base::Result<bool> KeepReply(std::string_view key, std::string_view model, std::string_view body) override;
  core::base::Result<std::int64_t> TakeCreation(std::string_view actor, double now, double per_minute,
                                                double burst) override;
  core::base::Result<std::int64_t> TakeWrite(std::string_view id, std::string_view actor, double now,
                                             double per_minute, double burst) override;
  core::base::Result<std::optional<Session>> GetSession(std::string_view id, double now) override;
  core::base::Result<bool> PutSession(std::string_view id, const Session& s, double now) override;
  core::base::Result<bool> DropSession(std::string_view id) override;
  core::base::Result<bool> Ping() override;
  core::base::Result<Counts> Tally() override;
  core::base::Result<std::vector<std::string>> IDs() override;
  core::base::Result<std::optional<Record>> Export(std::string_view id) override;
  core::base::Result<bool> Import(const Record& r) override;
  core::base::Result<std::vector<KeptReply>> Replies() override;
};

// Finishes every removal under way (see Store::Remove): the states of each
// removed analysis in short transactions, then its note. How many removals
// it finished, or the database's error.
core::base::Result<std::int64_t> FinishRemovals(SqliteStore& st);

// Opens (or creates) the SQLite database at path, or an in-memory one for
// ":memory:". path is always a file name, never an SQLite URI ("file:…" names
// a file). A new file and its WAL and shared-memory files are readable and
// writable by the owner only (0600); the folder must exist. A file database
// runs in WAL mode. Fails with an Estonian message, changing nothing, when
// the folder does not exist or the file cannot be opened for writing, is not
// an SQLite database, is damaged, belongs to another program or to a newer
// Kaalukoda. With read_only the file must exist and be of this schema, and
// nothing in it is changed (its journal mode included); writes then fail.
core::base::Result<std::unique_ptr<SqliteStore>> OpenSqlite(const std::string& path, bool read_only = false);

}  // namespace server
