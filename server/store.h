// The analysis store: one SQLite database holding every analysis in its wire
// form, with the columns that the list needs beside it, and every saved state
// of each analysis (state 1 is the analysis as created).
//
//   auto db = server::OpenStore(path);          // ":memory:" for a database of this process only
//   if (!db.ok()) { report(db.error().message); }
//   db->Put(analysis, owner);                    // one transaction, durable when it returns
//   auto doc = db->Document(id);                 // the stored wire form, or nothing
//   auto out = db->Update(id, actor, now, expected, {}, change);  // a new state from the latest
//
// A Store is safe to use from several threads at once. Writes are serialised
// on one connection; reads go through a connection of their own and never
// wait for a writer, neither this Store's nor another program's (a file
// database is in WAL mode). For ":memory:" both are the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/result.h"
#include "core/store/store.h"
#include "server/workspace.h"

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// The SQLite application id that marks a Kaalukoda database ("KLKD").
inline constexpr std::int32_t kApplicationID = 0x4b4c4b44;

// The schema's number (PRAGMA user_version): 1 keeps every saved state; a
// database of schema 0 (without states) is brought to 1 when opened, each
// analysis becoming its own state 1.
inline constexpr int kSchemaVersion = 1;

// A change to an analysis for Store::Update: edits a in place and returns
// status 200 with the change text in `change` to save it, or a refusal
// (status and Estonian detail) that stores nothing.
using Change = std::function<Outcome(core::analysis::Analysis& a)>;

struct Store {
  std::string path;
  // Writing: the connection and its statement, used under mu.
  std::mutex mu;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* put_state = nullptr;    // a row of versions
  sqlite3_stmt* drop_states = nullptr;  // the versions of one analysis
  sqlite3_stmt* latest = nullptr;       // the current number and document
  sqlite3_stmt* state = nullptr;        // one state's document
  sqlite3_stmt* advance = nullptr;      // the analyses row after a change
  sqlite3_stmt* drop = nullptr;         // the analyses row
  std::atomic<std::uint64_t> writes{0};  // commits made through this Store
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

  ~Store();

  // Writes the analysis (its wire form and its list columns) under its ID, in
  // one transaction, replacing an analysis with the same ID and its states:
  // the analysis is state 1, saved at its UpdatedAt by owner with the change
  // "Loodud". owner is the actor that created it (empty for none). Fails with an Estonian message
  // when the document cannot be written or the database refuses the write,
  // also when another program holds the database locked for longer than
  // busy_ms; otherwise the document as stored, which is also the wire form to
  // send.
  core::base::Result<std::string> Put(const core::analysis::Analysis& a, std::string_view owner);

  // Writes several analyses in one transaction: all of them or none.
  core::base::Result<bool> PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner);

  // The stored wire form of the analysis with this exact ID (any bytes,
  // NUL included), or nothing when there is none.
  core::base::Result<std::optional<std::string>> Document(std::string_view id);

  // The stored wire form of the analysis and the number of its current state,
  // read together, or nothing when there is none.
  core::base::Result<std::optional<std::pair<std::string, std::int64_t>>> Current(std::string_view id);

  // One transaction on the latest state of analysis id: reads it (or state
  // `from` when given), applies change, and saves the result as a new state
  // at `at` by actor, which also becomes the current analysis. Waits for
  // other writers of this Store instead of failing, so that writers that
  // change different parts all land. Outcomes: 200 with the new state's number, document and
  // record; 404 when there is no such analysis or state `from`; 412 with
  // kChangedMeanwhile when expected is given and the current state is another;
  // change's own refusal; 500 when the database fails. Nothing is stored
  // unless the status is 200; a change with an empty change text stores
  // nothing either and gives the current state. Waits at most busy_ms for
  // another program's lock.
  Outcome Update(std::string_view id, std::string_view actor, core::base::Time at,
                 std::optional<std::int64_t> expected, std::optional<std::int64_t> from, const Change& change);

  // Removes analysis id and all its states in one transaction: 204, 404 when
  // there is none, 412 when expected is given and is not the current state,
  // 500 when the database fails.
  Outcome Remove(std::string_view id, std::optional<std::int64_t> expected);

  // The saved states of analysis id, newest first, or nothing when there is none.
  core::base::Result<std::optional<std::vector<server::Version>>> States(std::string_view id);

  // The wire form of state n of analysis id, or nothing.
  core::base::Result<std::optional<std::string>> StateDocument(std::string_view id, std::int64_t n);

  // The list entries, newest UpdatedAt first (equal times by ID); only those
  // whose owner equals owner when owner is not empty.
  core::base::Result<std::vector<core::store::Summary>> List(std::string_view owner);

  // A number that changes whenever the stored analyses may have changed,
  // through this Store or through another connection to the same file.
  core::base::Result<std::uint64_t> Version();

  // How many analyses the database holds.
  core::base::Result<std::int64_t> Count();
};

// Opens (or creates) the database at path, or an in-memory one for ":memory:".
// path is always a file name, never an SQLite URI ("file:…" names a file). A
// new file and its WAL and shared-memory files are readable and writable by
// the owner only (0600); the folder must exist. A file database runs in WAL
// mode. Fails with an Estonian message, changing nothing, when the folder does
// not exist or the file cannot be opened for writing, is not an SQLite
// database, is damaged, or belongs to another program.
core::base::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

// Creates the folder that path's file goes in, with any folders above it; the
// folder itself is made accessible by the owner only (0700). Nothing to do
// when it exists. An Estonian message when it cannot be made.
core::base::Result<bool> MakeDatabaseFolder(const std::string& path);

// The default database file: $XDG_DATA_HOME/kaalukoda/kaalukoda.db, or
// ~/.local/share/kaalukoda/kaalukoda.db when XDG_DATA_HOME is unset or not
// absolute. Empty when neither XDG_DATA_HOME nor HOME gives a place.
std::string DefaultDatabasePath();

// ---------------------------------------------------------------------------
// The language model's reply cache, a table of its own beside the analyses.

// The reply body kept under key, or nothing. Never waits for a writer.
core::base::Result<std::optional<std::string>> CachedReply(Store& st, std::string_view key);

// Keeps body (a model reply that was used) under key, replacing one kept
// before; model names the model that gave it.
core::base::Result<bool> KeepReply(Store& st, std::string_view key, std::string_view model, std::string_view body);

}  // namespace server
