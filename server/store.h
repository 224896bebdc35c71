// The analysis store: one SQLite database holding every analysis in its wire
// form, with the columns that the list needs beside it.
//
//   auto db = server::OpenStore(path);          // ":memory:" for a database of this process only
//   if (!db.ok()) { report(db.error().message); }
//   db->Put(analysis, owner);                    // one transaction, durable when it returns
//   auto doc = db->Document(id);                 // the stored wire form, or nothing
//
// A Store is safe to use from several threads at once. Writes are serialised
// on one connection; reads go through a connection of their own and never
// wait for a writer, neither this Store's nor another program's (a file
// database is in WAL mode). For ":memory:" both are the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/result.h"
#include "core/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// The SQLite application id that marks a Kaalukoda database ("KLKD").
inline constexpr std::int32_t kApplicationID = 0x4b4c4b44;

struct Store {
  std::string path;
  // Writing: the connection and its statement, used under mu.
  std::mutex mu;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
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

  ~Store();

  // Writes the analysis (its wire form and its list columns) under its ID, in
  // one transaction, replacing an analysis with the same ID. owner is the
  // actor that created it (empty for none). Fails with an Estonian message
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
