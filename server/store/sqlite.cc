#include "server/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/json.h"
#include "server/store/packing.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Internal;
using core::base::Result;

std::string sqliteMessage(sqlite3* db) {
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("mälu ei jätku");
}

// Runs statements without parameters; the first failure as an Estonian error.
std::optional<Error> exec(sqlite3* db, const char* sql, const std::string& what) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Internal(what + ": " + text);
}

// Resets a statement and clears its bindings on every way out of a call.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// The saved state whose number, time (seconds, nanoseconds, offset), actor
// and change are the first six columns of s's current row.
server::Version versionAt(sqlite3_stmt* s) {
  server::Version v;
  v.Number = sqlite3_column_int64(s, 0);
  v.At.unix_seconds = sqlite3_column_int64(s, 1);
  v.At.nanos = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
  v.At.offset_seconds = static_cast<std::int32_t>(sqlite3_column_int64(s, 3));
  v.Actor = columnText(s, 4);
  v.Change = columnText(s, 5);
  return v;
}

// What the open of path fails with when the file is not ours or not sound.
std::string notDatabase(const std::string& path, const std::string& why) {
  return "andmebaas „" + path + "“ ei ole kasutatav Kaalukoda andmebaas (" + why +
         "); faili ei muudetud. Vali --db abil teine fail.";
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS analyses ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  owner TEXT NOT NULL DEFAULT '',"
    "  title TEXT NOT NULL,"
    "  seeded INTEGER NOT NULL,"
    "  updated_s INTEGER NOT NULL,"
    "  updated_ns INTEGER NOT NULL,"
    "  updated_off INTEGER NOT NULL,"
    "  doc TEXT NOT NULL,"
    "  version INTEGER NOT NULL DEFAULT 1,"
    "  editors TEXT NOT NULL DEFAULT '');"
    // The list is read from these indexes alone, in their order.
    "CREATE INDEX IF NOT EXISTS analyses_list ON analyses(updated_s DESC, updated_ns DESC, id, title, seeded, updated_off);"
    "CREATE INDEX IF NOT EXISTS analyses_owner_list ON analyses(owner, updated_s DESC, updated_ns DESC, id, title, seeded, updated_off);"
    // Every saved state; the current one is also the analyses row.
    "CREATE TABLE IF NOT EXISTS versions ("
    "  analysis TEXT NOT NULL,"
    "  number INTEGER NOT NULL,"
    "  at_s INTEGER NOT NULL,"
    "  at_ns INTEGER NOT NULL,"
    "  at_off INTEGER NOT NULL,"
    "  actor TEXT NOT NULL,"
    "  change TEXT NOT NULL,"
    "  doc TEXT NOT NULL,"
    "  PRIMARY KEY(analysis, number));"
    // The analyses being removed whose states are not all gone yet.
    "CREATE TABLE IF NOT EXISTS removals (id TEXT PRIMARY KEY NOT NULL);";

// Schema 0 to 1: the analyses gain their state number and each becomes its
// own state 1, saved at its UpdatedAt by its owner.
const char* kMigrate1 =
    "ALTER TABLE analyses ADD COLUMN version INTEGER NOT NULL DEFAULT 1;"
    "CREATE TABLE IF NOT EXISTS versions ("
    "  analysis TEXT NOT NULL, number INTEGER NOT NULL, at_s INTEGER NOT NULL, at_ns INTEGER NOT NULL,"
    "  at_off INTEGER NOT NULL, actor TEXT NOT NULL, change TEXT NOT NULL, doc TEXT NOT NULL,"
    "  PRIMARY KEY(analysis, number));"
    "INSERT INTO versions(analysis, number, at_s, at_ns, at_off, actor, change, doc) "
    "  SELECT id, 1, updated_s, updated_ns, updated_off, owner, 'Loodud', doc FROM analyses;"
    "PRAGMA user_version=1;";

// ---- Migration step: editors ----
// Schema 1 to 2: each analysis gains the editors its owner names (user names
// joined by line breaks; none for every analysis so far).
const char* kMigrateEditors =
    "ALTER TABLE analyses ADD COLUMN editors TEXT NOT NULL DEFAULT '';"
    "PRAGMA user_version=2;";

// ---- Schema 2 to 3: states packed from now on; removals in batches. ----
// A state's doc may now be a packed state (a BLOB, server/store/packing.h);
// the plain ones stay as they are. The analyses being removed are kept until
// all their states are gone.
const char* kMigrate3 =
    "CREATE TABLE IF NOT EXISTS removals (id TEXT PRIMARY KEY NOT NULL);"
    "PRAGMA user_version=3;";

// The schema number of db, or -1 when it cannot be read.
std::int64_t schemaVersion(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  return v;
}

// The reply cache of the language-model step: one row per distinct call
// (model, prompt version and message bytes hashed into key).
const char* kReplyCacheSchema =
    "CREATE TABLE IF NOT EXISTS model_replies ("
    "  key TEXT PRIMARY KEY NOT NULL,"
    "  model TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  created_s INTEGER NOT NULL);";

}  // namespace

SqliteStore::~SqliteStore() NO_THREAD_SAFETY_ANALYSIS {
  for (sqlite3_stmt* s : {put, put_state, drop_states, latest, state, advance, drop, get, list_all, list_owner, count,
                          data_version, read_states, read_state, read_access, set_editors}) {
    sqlite3_finalize(s);
  }
  if (reader != nullptr && reader != db) sqlite3_close(reader);
  if (db != nullptr) sqlite3_close(db);
}

namespace {

// Checks path's folder and, unless read_only, makes the file for the owner
// only before SQLite opens it: SQLite gives the WAL and shared-memory files
// the mode of the database file.
Result<void> makeFile(const std::string& path, const std::string& name, bool read_only) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    return Internal("andmebaasi kausta „" + parent.string() + "“ ei ole olemas; loo see või vali --db abil teine fail");
  }
  if (read_only) {
    if (!std::filesystem::is_regular_file(path, ec)) return Internal("andmebaasi „" + path + "“ ei ole olemas");
    return core::base::Ok();
  }
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Internal("andmebaasi „" + path + "“ ei saa luua: " + std::strerror(errno));
  }
  return core::base::Ok();
}

// One text (or number as text) of a statement without parameters; rc as it finalised.
int pragma(sqlite3* db, const char* sql, std::string& out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) out = columnText(s, 0);
  return sqlite3_finalize(s);
}

// Reads, before anything is written, whether db is ours and sound: a file
// that is not a database, or a database of another program, is left exactly
// as it is. How many objects its schema holds.
Result<std::int64_t> inspect(sqlite3* db, const std::string& path) {
  std::string app = "0", objects = "0", verdict;
  if (pragma(db, "PRAGMA application_id", app) != SQLITE_OK ||
      pragma(db, "SELECT count(*) FROM sqlite_master", objects) != SQLITE_OK) {
    return Internal(notDatabase(path, sqliteMessage(db)));
  }
  const std::int64_t n = std::strtoll(objects.c_str(), nullptr, 10);
  if (n > 0 && std::strtoll(app.c_str(), nullptr, 10) != kApplicationID) {
    return Internal(notDatabase(path, "selle on loonud teine programm"));
  }
  if (n > 0) {
    if (pragma(db, "PRAGMA quick_check", verdict) != SQLITE_OK) return Internal(notDatabase(path, sqliteMessage(db)));
    if (verdict != "ok") return Internal(notDatabase(path, "fail on rikutud: " + verdict));
  }
  return n;
}

// A file read as it is (no journal mode, no schema change) must be of a schema this version reads.
Result<void> checkReadable(sqlite3* db, const std::string& path, std::int64_t objects) {
  if (objects == 0) return Internal(notDatabase(path, "see on tühi"));
  const std::int64_t schema = schemaVersion(db);
  if (schema > kSchemaVersion) {
    return Internal(notDatabase(path, "selle on loonud Kaalukoda uuem versioon (skeem " + std::to_string(schema) + ")"));
  }
  if (schema < 1) {
    return Internal("andmebaas „" + path + "“ on Kaalukoda vanema versiooni kujul (skeem " + std::to_string(schema) +
                 "); ava see üks kord kaalukoda-server --db abil, mis selle uuendab, ja proovi siis uuesti");
  }
  return core::base::Ok();
}

// Brings an older schema up to date. Another server may be doing the same to
// the same file: the number is read again under the write lock.
Result<void> migrate(sqlite3* db, const std::string& path) {
  const std::string what = "andmebaasi „" + path + "“ ei saa uuendada";
  if (auto e = exec(db, "BEGIN IMMEDIATE", what)) return *e;
  std::optional<Error> failed;
  if (schemaVersion(db) == 0) failed = exec(db, kMigrate1, what);
  if (!failed && schemaVersion(db) == 1) failed = exec(db, kMigrateEditors, what);
  if (!failed && schemaVersion(db) == 2) failed = exec(db, kMigrate3, what);
  if (!failed) failed = exec(db, "COMMIT", what);
  if (failed) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return *failed;
  }
  return core::base::Ok();
}

// Sets a writable database up: WAL for a file, durable commits, the schema
// created or brought up to date, the reply cache.
Result<void> setUp(sqlite3* db, const std::string& path, bool memory, std::int64_t objects) {
  if (!memory) {
    std::string mode;
    if (int rc = pragma(db, "PRAGMA journal_mode=WAL", mode); rc != SQLITE_OK) {
      if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN) {
        return Internal("andmebaasi „" + path + "“ ei saa kirjutada: " + sqliteMessage(db) + "; faili ei muudetud.");
      }
      return Internal(notDatabase(path, sqliteMessage(db)));
    }
    if (mode != "wal") return Internal("andmebaasi „" + path + "“ ei saa lülitada WAL-režiimi (" + mode + ")");
  }
  // A reply is sent only after its analysis is on disk.
  if (auto e = exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", "andmebaasi seadistamine ebaõnnestus")) {
    return *e;
  }
  if (objects == 0) {
    std::string init = "BEGIN; PRAGMA application_id=" + std::to_string(kApplicationID) + "; " + kSchema +
                       " PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT;";
    if (auto e = exec(db, init.c_str(), "andmebaasi „" + path + "“ ei saa luua")) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return *e;
    }
  } else {
    std::int64_t schema = schemaVersion(db);
    if (schema > kSchemaVersion) {
      return Internal(notDatabase(path, "selle on loonud Kaalukoda uuem versioon (skeem " + std::to_string(schema) + ")"));
    }
    if (schema < kSchemaVersion) {
      if (auto done = migrate(db, path); !done.ok()) return done;
    }
    if (auto e = exec(db, kSchema, "andmebaasi „" + path + "“ ei saa kasutada")) return *e;
  }
  if (auto e = exec(db, kReplyCacheSchema, "andmebaasi „" + path + "“ ei saa kasutada")) return *e;
  return core::base::Ok();
}

// Opens one connection to name with the store's settings.
Result<sqlite3*> connect(const std::string& path, const std::string& name, int flags, int busy_ms) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(name.c_str(), &c, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string why = sqliteMessage(c);
    sqlite3_close(c);
    return Internal("andmebaasi „" + path + "“ ei saa avada: " + why);
  }
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, busy_ms);
  return c;
}

}  // namespace

namespace {

// The wire form of a, as the store keeps it.
Result<std::string> document(const core::analysis::Analysis& a) {
  auto doc = core::base::json::Write(a);
  if (!doc.ok()) return Internal("analüüsi ei saa salvestada: " + doc.error().message);
  return doc;
}

// Holds the lock of the read statements, and the writer's first when both
// use one connection.
class SCOPED_CAPABILITY ReadHold {
 public:
  ReadHold(core::base::Mutex& writer, core::base::Mutex& reader, bool shared) ACQUIRE(reader)
      NO_THREAD_SAFETY_ANALYSIS : writer_(shared ? &writer : nullptr), reader_(reader) {
    if (writer_ != nullptr) writer_->lock();
    reader_.lock();
  }
  ~ReadHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    reader_.unlock();
    if (writer_ != nullptr) writer_->unlock();
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  core::base::Mutex* writer_;
  core::base::Mutex& reader_;
};

// Runs sql (one statement, parameters bound by bind) on conn and calls row
// for each result row; an Estonian error naming what otherwise.
template <class Bind, class Row>
std::optional<Error> query(sqlite3* conn, const char* sql, const std::string& what, Bind bind, Row row) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Internal(what + ": " + sqliteMessage(conn));
  }
  bind(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return Internal(what + ": " + sqliteMessage(conn));
  return std::nullopt;
}

void noBind(sqlite3_stmt*) {}

// Runs sql (one statement, ?1 bound to id, no rows) on conn; an Estonian
// error naming what otherwise.
std::optional<Error> runOn(sqlite3* conn, const char* sql, std::string_view id, const std::string& what) {
  return query(conn, sql, what, [&](sqlite3_stmt* s) { bindText(s, 1, id); }, [](sqlite3_stmt*) {});
}

// The stored bytes of the states of analysis id through statement s (analysis
// ?1, number ?2) of connection conn; the caller holds its lock while it is used.
FetchState fetchWith(sqlite3* conn, sqlite3_stmt* s, std::string_view id, const char* what) {
  return [conn, s, id, what](std::int64_t n) -> Result<std::optional<std::string>> {
    Reset r{s};
    bindText(s, 1, id);
    sqlite3_bind_int64(s, 2, n);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(s, 0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return Internal(std::string(what) + sqliteMessage(conn));
  };
}

// Binds the list columns of a (?2 to ?6) and its document (?7) to s.
void bindRow(sqlite3_stmt* s, const core::analysis::Analysis& a, std::string_view doc) {
  bindText(s, 2, a.Title);
  sqlite3_bind_int(s, 3, a.Seeded ? 1 : 0);
  sqlite3_bind_int64(s, 4, a.UpdatedAt.unix_seconds);
  sqlite3_bind_int64(s, 5, a.UpdatedAt.nanos);
  sqlite3_bind_int64(s, 6, a.UpdatedAt.offset_seconds);
  bindText(s, 7, doc);
}

}  // namespace

// The statements' helpers, with the store's locks as they need them.
struct SqliteStore::Ops {
  // Prepares every statement of st once, on its connection.
  static Result<void> prepare(SqliteStore& st, bool has_editors) REQUIRES(st.mu, st.read_mu) {
    struct {
      sqlite3* conn;
      sqlite3_stmt** out;
      const char* sql;
    } statements[] = {
        {st.db, &st.put,
         "INSERT OR REPLACE INTO analyses(id, owner, title, seeded, updated_s, updated_ns, updated_off, doc, version) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)"},
        {st.db, &st.put_state,
         "INSERT INTO versions(analysis, number, at_s, at_ns, at_off, actor, change, doc) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {st.db, &st.drop_states, "DELETE FROM versions WHERE analysis = ?1"},
        {st.db, &st.latest, "SELECT version, doc FROM analyses WHERE id = ?1"},
        {st.db, &st.state, "SELECT doc FROM versions WHERE analysis = ?1 AND number = ?2"},
        {st.db, &st.advance,
         "UPDATE analyses SET title = ?2, seeded = ?3, updated_s = ?4, updated_ns = ?5, updated_off = ?6, doc = ?7, "
         "version = ?8 WHERE id = ?1"},
        {st.db, &st.drop, "DELETE FROM analyses WHERE id = ?1"},
        {st.reader, &st.get, "SELECT doc, version FROM analyses WHERE id = ?1"},
        // A state is seen only while its analysis is: a removal takes the
        // analysis first and its states after it, in batches.
        {st.reader, &st.read_states,
         "SELECT number, at_s, at_ns, at_off, actor, change FROM versions WHERE analysis = ?1 AND number < ?2 "
         "AND EXISTS (SELECT 1 FROM analyses WHERE id = ?1) ORDER BY number DESC LIMIT ?3"},
        {st.reader, &st.read_state,
         "SELECT doc FROM versions WHERE analysis = ?1 AND number = ?2 AND EXISTS (SELECT 1 FROM analyses WHERE id = ?1)"},
        {st.reader, &st.list_all,
         "SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses "
         "ORDER BY updated_s DESC, updated_ns DESC, id"},
        {st.reader, &st.list_owner,
         "SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses WHERE owner = ?1 "
         "ORDER BY updated_s DESC, updated_ns DESC, id"},
        {st.reader, &st.count, "SELECT count(*) FROM analyses"},
        {st.reader, &st.read_access,
         has_editors ? "SELECT owner, editors FROM analyses WHERE id = ?1" : "SELECT owner, '' FROM analyses WHERE id = ?1"},
        {st.db, &st.set_editors,
         has_editors ? "UPDATE analyses SET editors = ?2 WHERE id = ?1" : "SELECT ?1, ?2 WHERE 0"},
        {st.reader, &st.data_version, "PRAGMA data_version"},
    };
    for (auto& s : statements) {
      if (sqlite3_prepare_v3(s.conn, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.out, nullptr) != SQLITE_OK) {
        return Internal(notDatabase(st.path, sqliteMessage(s.conn)));
      }
    }
    return core::base::Ok();
  }

  static FetchState writerFetch(SqliteStore& st, std::string_view id) REQUIRES(st.mu) {
    return fetchWith(st.db, st.state, id, "analüüsi olekut ei saa lugeda: ");
  }

  static FetchState readerFetch(SqliteStore& st, std::string_view id) REQUIRES(st.read_mu) {
    return fetchWith(st.reader, st.read_state, id, "analüüsi versiooni ei saa lugeda: ");
  }

  // Writes state n of analysis id, packed; the caller holds the transaction.
  static std::optional<Error> putState(SqliteStore& st, std::string_view id, std::int64_t n,
                                       const core::base::Time& at, std::string_view actor, std::string_view change,
                                       std::string_view plain) REQUIRES(st.mu) {
    auto packed = PackNext(plain, n, Ops::writerFetch(st, id));
    if (!packed.ok()) return packed.error();
    const std::string& doc = *packed;
    sqlite3_stmt* s = st.put_state;
    Reset reset{s};
    bindText(s, 1, id);
    sqlite3_bind_int64(s, 2, n);
    sqlite3_bind_int64(s, 3, at.unix_seconds);
    sqlite3_bind_int64(s, 4, at.nanos);
    sqlite3_bind_int64(s, 5, at.offset_seconds);
    bindText(s, 6, actor);
    bindText(s, 7, change);
    sqlite3_bind_blob(s, 8, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return Internal("analüüsi olekut ei saa salvestada: " + sqliteMessage(st.db));
    return std::nullopt;
  }

  // Removes the states of analysis id; the caller holds the transaction.
  static std::optional<Error> dropStates(SqliteStore& st, std::string_view id) REQUIRES(st.mu) {
    Reset r{st.drop_states};
    bindText(st.drop_states, 1, id);
    if (sqlite3_step(st.drop_states) != SQLITE_DONE) return Internal("analüüsi ei saa salvestada: " + sqliteMessage(st.db));
    return std::nullopt;
  }

  // Writes one analysis and its document as its state 1; the caller holds the transaction.
  static std::optional<Error> putOne(SqliteStore& st, const core::analysis::Analysis& a, std::string_view doc,
                                     std::string_view owner) REQUIRES(st.mu) {
    {
      sqlite3_stmt* s = st.put;
      Reset reset{s};
      bindText(s, 1, a.ID);
      bindText(s, 2, owner);
      bindText(s, 3, a.Title);
      sqlite3_bind_int(s, 4, a.Seeded ? 1 : 0);
      sqlite3_bind_int64(s, 5, a.UpdatedAt.unix_seconds);
      sqlite3_bind_int64(s, 6, a.UpdatedAt.nanos);
      sqlite3_bind_int64(s, 7, a.UpdatedAt.offset_seconds);
      bindText(s, 8, doc);
      if (sqlite3_step(s) != SQLITE_DONE) return Internal("analüüsi ei saa salvestada: " + sqliteMessage(st.db));
    }
    if (auto e = dropStates(st, a.ID)) return e;
    // An ID used again is no longer being removed: its old states are gone above.
    if (auto e = runOn(st.db, "DELETE FROM removals WHERE id = ?1", a.ID, "analüüsi ei saa salvestada")) return e;
    return Ops::putState(st, a.ID, 1, a.UpdatedAt, owner, "Loodud", doc);
  }

  // Makes a (with its document) state n and the current analysis of its row.
  static std::optional<Error> advance(SqliteStore& st, std::string_view id, const core::analysis::Analysis& a,
                                      std::string_view doc, std::int64_t n) REQUIRES(st.mu) {
    Reset r{st.advance};
    bindText(st.advance, 1, id);
    bindRow(st.advance, a, doc);
    sqlite3_bind_int64(st.advance, 8, n);
    if (sqlite3_step(st.advance) != SQLITE_DONE) return Internal("analüüsi ei saa salvestada: " + sqliteMessage(st.db));
    return std::nullopt;
  }

  // Runs write inside one immediate transaction: all of it or none; waits at
  // most busy_ms for another program's lock.
  template <class Write>
  static std::optional<Error> transaction(SqliteStore& st, Write write) REQUIRES(st.mu) {
    if (auto e = begin(st)) return e;
    return end(st, call(write));
  }

  // Calls write, a lambda that itself requires the lock its caller holds (the
  // analysis cannot name a lambda's capture here).
  template <class Write>
  static std::optional<Error> call(Write& write) NO_THREAD_SAFETY_ANALYSIS {
    return write();
  }

  static std::optional<Error> begin(SqliteStore& st) REQUIRES(st.mu) {
    sqlite3_busy_timeout(st.db, st.busy_ms);
    if (auto e = exec(st.db, "BEGIN IMMEDIATE", "analüüsi ei saa salvestada")) {
      if ((sqlite3_errcode(st.db) & 0xff) == SQLITE_BUSY) {
        return Internal("analüüsi ei saa salvestada: andmebaas „" + st.path +
                     "“ on lukus (sinna kirjutab teine programm) ka pärast " + std::to_string(st.busy_ms) +
                     " ms ootamist; proovi hiljem uuesti");
      }
      return e;
    }
    return std::nullopt;
  }

  // Commits, or rolls back when failed holds the write's error.
  static std::optional<Error> end(SqliteStore& st, std::optional<Error> failed) REQUIRES(st.mu) {
    if (failed) {
      sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
      return failed;
    }
    ++st.writes;  // before COMMIT: a failed commit may still have changed the file
    if (auto e = exec(st.db, "COMMIT", "analüüsi ei saa salvestada")) {
      sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
    return std::nullopt;
  }

  // Reads the number (and, when doc is given, the document) of the current
  // state of analysis id inside a write transaction, with the latest-state
  // check (CheckLatest).
  static Result<std::int64_t> readLatest(SqliteStore& st, std::string_view id, std::optional<std::int64_t> expected,
                                         std::string* doc) REQUIRES(st.mu) {
    Reset r{st.latest};
    bindText(st.latest, 1, id);
    int rc = sqlite3_step(st.latest);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Internal("analüüsi ei saa lugeda: " + sqliteMessage(st.db));
    const bool found = rc == SQLITE_ROW;
    const std::int64_t current = found ? sqlite3_column_int64(st.latest, 0) : 0;
    if (found && doc != nullptr) *doc = columnText(st.latest, 1);
    if (auto checked = CheckLatest(found, current, expected); !checked.ok()) return checked.error();
    return current;
  }
};

Result<std::unique_ptr<SqliteStore>> OpenSqlite(const std::string& path, bool read_only) {
  auto store = std::make_unique<SqliteStore>();
  SqliteStore& st = *store;
  st.path = path;
  const bool memory = path == ":memory:";
  if (memory && read_only) return Internal("mälus olevat andmebaasi ei saa ainult lugemiseks avada");
  // A relative name gets "./" in front, so that SQLite never reads it as a
  // URI ("file:…"), whatever it holds.
  const std::string name = memory || path.starts_with("/") ? path : "./" + path;
  if (!memory) {
    if (auto made = makeFile(path, name, read_only); !made.ok()) return made.error();
  }
  const int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  {
    core::base::MutexLock hold(st.mu), hold_reads(st.read_mu);
    auto db = connect(path, name, mode | (memory ? SQLITE_OPEN_CREATE : 0), st.busy_ms);
    if (!db.ok()) return db.error();
    st.db = *db;
    if (!memory && !read_only && sqlite3_db_readonly(st.db, "main") == 1) {
      return Internal("andmebaasi „" + path + "“ ei saa kirjutada (fail on ainult lugemiseks); faili ei muudetud.");
    }
    auto objects = inspect(st.db, path);
    if (!objects.ok()) return objects.error();
    auto ready = read_only ? checkReadable(st.db, path, *objects) : setUp(st.db, path, memory, *objects);
    if (!ready.ok()) return ready.error();
    // Reads go through a connection of their own: in WAL mode they see the
    // last commit and never wait for a writer (the busy timeout only for
    // recovery after a crash).
    st.shared = memory;
    st.reader = st.db;
    if (!memory) {
      auto reader = connect(path, name, mode, st.busy_ms);
      if (!reader.ok()) return reader.error();
      st.reader = *reader;
    }
    // A file of schema 1, read as it is, has no editors yet: it reads as none.
    if (auto prepared = SqliteStore::Ops::prepare(st, !read_only || schemaVersion(st.db) >= 2); !prepared.ok()) {
      return prepared.error();
    }
  }
  // A removal that a crash cut short is finished before anything else.
  if (!read_only) {
    if (auto finished = FinishRemovals(st); !finished.ok()) {
      return Internal("andmebaasi „" + path + "“ ei saa kasutada: " + finished.error().message);
    }
  }
  return store;
}

Result<void> SqliteStore::PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) {
  core::base::MutexLock lock(mu);
  auto e = Ops::transaction(*this, [&]() REQUIRES(mu) -> std::optional<Error> {
    for (const auto& a : all) {
      auto doc = document(a);
      if (!doc.ok()) return doc.error();
      if (auto e = Ops::putOne(*this, a, *doc, owner)) return e;
    }
    return std::nullopt;
  });
  if (e) return *e;
  return core::base::Ok();
}

Result<std::string> SqliteStore::Put(const core::analysis::Analysis& a, std::string_view owner) {
  auto doc = document(a);  // written before the lock is taken
  if (!doc.ok()) return doc;
  core::base::MutexLock lock(mu);
  if (auto e = Ops::transaction(*this, [&]() REQUIRES(mu) { return Ops::putOne(*this, a, *doc, owner); })) return *e;
  return doc;
}

Result<std::optional<std::pair<std::string, std::int64_t>>> SqliteStore::Current(std::string_view id) {
  using Out = std::optional<std::pair<std::string, std::int64_t>>;
  ReadHold lock(mu, read_mu, shared);
  Reset reset{get};
  bindText(get, 1, id);
  int rc = sqlite3_step(get);
  if (rc == SQLITE_ROW) return Out(std::pair(columnText(get, 0), sqlite3_column_int64(get, 1)));
  if (rc == SQLITE_DONE) return Out();
  return Internal("analüüsi ei saa lugeda: " + sqliteMessage(reader));
}

Result<Saved> SqliteStore::Update(std::string_view id, std::string_view actor, core::base::Time at,
                                  std::optional<std::int64_t> expected, std::optional<std::int64_t> from,
                                  const Change& change) {
  std::optional<Saved> saved;
  core::base::MutexLock lock(mu);
  auto failed = Ops::transaction(*this, [&]() REQUIRES(mu) -> std::optional<Error> {
    std::string doc;
    auto current = Ops::readLatest(*this, id, expected, &doc);
    if (!current.ok()) return current.error();
    auto next = ApplyChange(*current, std::move(doc), from, Ops::writerFetch(*this, id), change);
    if (!next.ok()) return next.error();
    if (!next->change.empty()) {
      if (auto e = Ops::advance(*this, id, next->analysis, next->document, next->version)) return e;
      if (auto e = Ops::putState(*this, id, next->version, at, actor, next->change, next->document)) return e;
    }
    saved = std::move(*next);
    return std::nullopt;
  });
  if (failed) return *failed;
  return std::move(*saved);
}

Result<void> SqliteStore::Remove(std::string_view id, std::optional<std::int64_t> expected) {
  {
    core::base::MutexLock lock(mu);
    // The analysis goes at once and is noted as being removed; from then on
    // no reader sees its states (see read_states), whichever of them are left.
    auto failed = Ops::transaction(*this, [&]() REQUIRES(mu) -> std::optional<Error> {
      if (auto current = Ops::readLatest(*this, id, expected, nullptr); !current.ok()) return current.error();
      Reset r{drop};
      bindText(drop, 1, id);
      if (sqlite3_step(drop) != SQLITE_DONE) return Internal("analüüsi ei saa kustutada: " + sqliteMessage(db));
      return runOn(db, "INSERT OR IGNORE INTO removals(id) VALUES(?1)", id, "analüüsi ei saa kustutada");
    });
    if (failed) return *failed;
  }
  // The states in batches; what a failure leaves is finished by a later
  // removal or the next open, and no reader sees it meanwhile.
  (void)FinishRemovals(*this);
  return core::base::Ok();
}

Result<std::optional<Access>> SqliteStore::AccessOf(std::string_view id) {
  ReadHold lock(mu, read_mu, shared);
  Reset reset{read_access};
  bindText(read_access, 1, id);
  int rc = sqlite3_step(read_access);
  if (rc == SQLITE_ROW) {
    return std::optional<Access>(Access{columnText(read_access, 0), SplitEditors(columnText(read_access, 1))});
  }
  if (rc == SQLITE_DONE) return std::optional<Access>();
  return Internal("analüüsi omanikku ei saa lugeda: " + sqliteMessage(reader));
}

Result<bool> SqliteStore::SetEditors(std::string_view id, const std::vector<std::string>& editors) {
  core::base::MutexLock lock(mu);
  bool found = false;
  auto e = Ops::transaction(*this, [&]() REQUIRES(mu) -> std::optional<Error> {
    Reset r{set_editors};
    bindText(set_editors, 1, id);
    bindText(set_editors, 2, JoinEditors(editors));
    if (sqlite3_step(set_editors) != SQLITE_DONE) {
      return Internal("analüüsi toimetajaid ei saa salvestada: " + sqliteMessage(db));
    }
    found = sqlite3_changes(db) > 0;
    return std::nullopt;
  });
  if (e) return *e;
  return found;
}

Result<std::int64_t> FinishRemovals(SqliteStore& st) {
  std::int64_t finished = 0;
  for (;;) {
    core::base::MutexLock lock(st.mu);
    bool done = false, finished_one = false;
    const auto start = std::chrono::steady_clock::now();
    auto failed = SqliteStore::Ops::transaction(st, [&]() REQUIRES(st.mu) -> std::optional<Error> {
      std::string id;
      bool any = false;
      if (auto e = query(st.db, "SELECT id FROM removals LIMIT 1", "analüüsi ei saa kustutada", noBind,
                         [&](sqlite3_stmt* s) {
                           id = columnText(s, 0);
                           any = true;
                         })) {
        return e;
      }
      if (!any) {
        done = true;
        return std::nullopt;
      }
      // Batches until this transaction has held the lock for kRemovalSlice.
      while (std::chrono::steady_clock::now() - start < kRemovalSlice) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(st.db,
                               "DELETE FROM versions WHERE analysis = ?1 AND number IN "
                               "(SELECT number FROM versions WHERE analysis = ?1 ORDER BY number LIMIT ?2)",
                               -1, &s, nullptr) != SQLITE_OK) {
          sqlite3_finalize(s);
          return Internal("analüüsi ei saa kustutada: " + sqliteMessage(st.db));
        }
        bindText(s, 1, id);
        sqlite3_bind_int(s, 2, kRemovalBatch);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return Internal("analüüsi ei saa kustutada: " + sqliteMessage(st.db));
        if (sqlite3_changes(st.db) == 0) {
          finished_one = true;
          return runOn(st.db, "DELETE FROM removals WHERE id = ?1", id, "analüüsi ei saa kustutada");
        }
      }
      return std::nullopt;
    });
    if (failed) return *failed;
    if (done) return finished;
    if (finished_one) ++finished;
  }
}

Result<std::optional<std::vector<server::Version>>> SqliteStore::States(std::string_view id) {
  return StatesBefore(id, INT64_MAX, -1);
}

Result<std::optional<std::vector<server::Version>>> SqliteStore::StatesBefore(std::string_view id,
                                                                              std::int64_t before,
                                                                              std::int64_t limit) {
  using Out = std::optional<std::vector<server::Version>>;
  ReadHold lock(mu, read_mu, shared);
  std::vector<server::Version> all;
  {
    Reset reset{read_states};
    bindText(read_states, 1, id);
    sqlite3_bind_int64(read_states, 2, before);
    sqlite3_bind_int64(read_states, 3, limit);
    int rc;
    while ((rc = sqlite3_step(read_states)) == SQLITE_ROW) {
      all.push_back(versionAt(read_states));
    }
    if (rc != SQLITE_DONE) return Internal("analüüsi versioone ei saa lugeda: " + sqliteMessage(reader));
  }
  if (!all.empty()) return Out(std::move(all));
  // No state on this page: is there an analysis at all?
  Reset reset{get};
  bindText(get, 1, id);
  int rc = sqlite3_step(get);
  if (rc == SQLITE_ROW) return Out(std::move(all));
  if (rc == SQLITE_DONE) return Out();
  return Internal("analüüsi ei saa lugeda: " + sqliteMessage(reader));
}


Result<std::optional<std::string>> SqliteStore::StateDocument(std::string_view id, std::int64_t n) {
  ReadHold lock(mu, read_mu, shared);
  auto fetch = Ops::readerFetch(*this, id);
  auto stored = fetch(n);
  if (!stored.ok() || !stored->has_value()) return stored;
  auto doc = ReadState(**stored, fetch);
  if (!doc.ok()) return Internal("analüüsi versiooni ei saa lugeda: " + doc.error().message);
  return std::optional<std::string>(std::move(*doc));
}

Result<std::vector<core::store::Summary>> SqliteStore::List(std::string_view owner) {
  ReadHold lock(mu, read_mu, shared);
  sqlite3_stmt* s = owner.empty() ? list_all : list_owner;
  Reset reset{s};
  if (!owner.empty()) bindText(s, 1, owner);
  std::vector<core::store::Summary> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    core::store::Summary& e = out.emplace_back();
    e.ID = columnText(s, 0);
    e.Title = columnText(s, 1);
    e.Seeded = sqlite3_column_int(s, 2) != 0;
    e.UpdatedAt.unix_seconds = sqlite3_column_int64(s, 3);
    e.UpdatedAt.nanos = static_cast<std::int32_t>(sqlite3_column_int64(s, 4));
    e.UpdatedAt.offset_seconds = static_cast<std::int32_t>(sqlite3_column_int64(s, 5));
  }
  if (rc != SQLITE_DONE) return Internal("analüüside loendit ei saa lugeda: " + sqliteMessage(reader));
  return out;
}

Result<std::uint64_t> SqliteStore::Version() {
  ReadHold lock(mu, read_mu, shared);
  Reset reset{data_version};
  if (sqlite3_step(data_version) != SQLITE_ROW) return Internal("andmebaasi ei saa lugeda: " + sqliteMessage(reader));
  // data_version changes with the commits of other connections only (the
  // writer is one of them, unless it is the reader itself).
  return (static_cast<std::uint64_t>(sqlite3_column_int64(data_version, 0)) << 32) + writes;
}

Result<std::int64_t> SqliteStore::Count() {
  ReadHold lock(mu, read_mu, shared);
  Reset reset{count};
  if (sqlite3_step(count) != SQLITE_ROW) return Internal("andmebaasi ei saa lugeda: " + sqliteMessage(reader));
  return static_cast<std::int64_t>(sqlite3_column_int64(count, 0));
}

Result<std::optional<std::string>> SqliteStore::CachedReply(std::string_view key) {
  SqliteStore& st = *this;
  ReadHold lock(st.mu, st.read_mu, st.shared);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(st.reader, "SELECT body FROM model_replies WHERE key = ?1", -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Internal("keelemudeli vahemälu ei saa lugeda: " + sqliteMessage(st.reader));
  }
  bindText(s, 1, key);
  int rc = sqlite3_step(s);
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) out = columnText(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Internal("keelemudeli vahemälu ei saa lugeda: " + sqliteMessage(st.reader));
  return out;
}

Result<void> SqliteStore::KeepReply(std::string_view key, std::string_view model, std::string_view body) {
  SqliteStore& st = *this;
  core::base::MutexLock lock(st.mu);
  sqlite3_busy_timeout(st.db, st.busy_ms);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(st.db,
                         "INSERT OR REPLACE INTO model_replies(key, model, body, created_s) "
                         "VALUES(?1, ?2, ?3, CAST(strftime('%s','now') AS INTEGER))",
                         -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Internal("keelemudeli vastust ei saa vahemällu salvestada: " + sqliteMessage(st.db));
  }
  bindText(s, 1, key);
  bindText(s, 2, model);
  bindText(s, 3, body);
  ++st.writes;
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return Internal("keelemudeli vastust ei saa vahemällu salvestada: " + sqliteMessage(st.db));
  return core::base::Ok();
}

Result<std::int64_t> SqliteStore::TakeCreation(std::string_view actor, double now, double per_minute, double burst) {
  core::base::MutexLock lock(memory_mu);
  creations.SetRate(per_minute, burst);
  return creations.Take(std::string(actor), now);
}

Result<std::int64_t> SqliteStore::TakeWrite(std::string_view id, std::string_view actor, double now,
                                            double per_minute, double burst) {
  core::base::MutexLock lock(memory_mu);
  writes_limit.SetRate(per_minute, burst);
  std::string key(id);
  key.push_back('\0');
  key.append(actor);
  return writes_limit.Take(key, now);
}

Result<std::optional<Session>> SqliteStore::GetSession(std::string_view id, double now) {
  core::base::MutexLock lock(memory_mu);
  auto it = sessions.find(std::string(id));
  if (it == sessions.end()) return std::optional<Session>();
  if (it->second.Expires <= now) {
    session_expiry.erase({it->second.Expires, it->first});
    sessions.erase(it);
    return std::optional<Session>();
  }
  return std::optional<Session>(it->second);
}

Result<bool> SqliteStore::PutSession(std::string_view id, const Session& s, double now) {
  core::base::MutexLock lock(memory_mu);
  auto it = sessions.find(std::string(id));
  if (it == sessions.end()) {
    // Only the expired make room, oldest first; a full table refuses the new one.
    while (!session_expiry.empty() && session_expiry.begin()->first <= now) {
      sessions.erase(session_expiry.begin()->second);
      session_expiry.erase(session_expiry.begin());
    }
    if (sessions.size() >= kMaxSessions) return false;
    it = sessions.emplace(std::string(id), s).first;
  } else {
    session_expiry.erase({it->second.Expires, it->first});
    it->second = s;
  }
  session_expiry.emplace(s.Expires, it->first);
  return true;
}

Result<void> SqliteStore::DropSession(std::string_view id) {
  core::base::MutexLock lock(memory_mu);
  if (auto it = sessions.find(std::string(id)); it != sessions.end()) {
    session_expiry.erase({it->second.Expires, it->first});
    sessions.erase(it);
  }
  return core::base::Ok();
}

void SqliteStore::SetBusyTimeout(int ms) {
  core::base::MutexLock lock(mu);
  busy_ms = ms;
}

size_t SqliteStore::SessionsKept() {
  core::base::MutexLock lock(memory_mu);
  return sessions.size();
}

size_t SqliteStore::CreationBuckets() {
  core::base::MutexLock lock(memory_mu);
  return creations.Size();
}

Result<void> SqliteStore::Ping() {
  if (auto n = Count(); !n.ok()) return n.error();
  return core::base::Ok();
}


Result<Counts> SqliteStore::Tally() {
  ReadHold lock(mu, read_mu, shared);
  Counts out;
  auto e = query(reader,
                 "SELECT (SELECT count(*) FROM analyses), (SELECT count(*) FROM versions), "
                 "(SELECT count(*) FROM model_replies)",
                 "andmebaasi ei saa lugeda", noBind, [&](sqlite3_stmt* s) {
                   out.analyses = sqlite3_column_int64(s, 0);
                   out.states = sqlite3_column_int64(s, 1);
                   out.replies = sqlite3_column_int64(s, 2);
                 });
  if (e) return *e;
  return out;
}

Result<std::vector<std::string>> SqliteStore::IDs() {
  ReadHold lock(mu, read_mu, shared);
  std::vector<std::string> out;
  auto e = query(reader, "SELECT id FROM analyses ORDER BY id", "analüüside loendit ei saa lugeda", noBind,
                 [&](sqlite3_stmt* s) { out.push_back(columnText(s, 0)); });
  if (e) return *e;
  return out;
}

Result<std::optional<Record>> SqliteStore::Export(std::string_view id) {
  ReadHold lock(mu, read_mu, shared);
  // One read transaction, so that the owner and the states belong together.
  if (auto e = exec(reader, "BEGIN", "analüüsi ei saa lugeda")) return *e;
  Record r;
  r.id = std::string(id);
  bool found = false;
  auto e = query(reader, "SELECT owner FROM analyses WHERE id = ?1", "analüüsi ei saa lugeda",
                 [&](sqlite3_stmt* s) { bindText(s, 1, id); },
                 [&](sqlite3_stmt* s) {
                   r.owner = columnText(s, 0);
                   found = true;
                 });
  if (!e && found) {
    e = query(reader,
              "SELECT number, at_s, at_ns, at_off, actor, change, doc FROM versions WHERE analysis = ?1 "
              "ORDER BY number",
              "analüüsi versioone ei saa lugeda", [&](sqlite3_stmt* s) { bindText(s, 1, id); },
              [&](sqlite3_stmt* s) {
                r.states.emplace_back(versionAt(s), columnText(s, 6));
              });
  }
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  if (e) return *e;
  if (auto unpacked = UnpackAll(r); !unpacked.ok()) return unpacked.error();
  if (!found) return std::optional<Record>();
  return std::optional<Record>(std::move(r));
}

Result<void> SqliteStore::Import(const Record& r) {
  auto last = LastState(r);
  if (!last.ok()) return last.error();
  core::base::MutexLock lock(mu);
  auto e = Ops::transaction(*this, [&]() REQUIRES(mu) -> std::optional<Error> {
    // The row and state 1 as a creation would write them, then every state as it was.
    if (auto e = Ops::putOne(*this, *last, r.states.back().second, r.owner)) return e;
    if (auto e = Ops::dropStates(*this, r.id)) return e;
    if (auto e = Ops::advance(*this, r.id, *last, r.states.back().second, r.states.back().first.Number)) return e;
    for (const auto& [v, doc] : r.states) {
      if (auto e = Ops::putState(*this, r.id, v.Number, v.At, v.Actor, v.Change, doc)) return e;
    }
    return std::nullopt;
  });
  if (e) return *e;
  return core::base::Ok();
}

Result<std::vector<KeptReply>> SqliteStore::Replies() {
  ReadHold lock(mu, read_mu, shared);
  std::vector<KeptReply> out;
  // A file opened only for reading may predate the cache.
  bool cached = false;
  if (auto e = query(reader, "SELECT 1 FROM sqlite_master WHERE name = 'model_replies'", "andmebaasi ei saa lugeda",
                     noBind, [&](sqlite3_stmt*) { cached = true; })) {
    return *e;
  }
  if (!cached) return out;
  auto e = query(reader, "SELECT key, model, body FROM model_replies ORDER BY key",
                 "keelemudeli vahemälu ei saa lugeda", noBind, [&](sqlite3_stmt* s) {
                   out.push_back(KeptReply{columnText(s, 0), columnText(s, 1), columnText(s, 2)});
                 });
  if (e) return *e;
  return out;
}

}  // namespace server
