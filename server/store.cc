/*
 * Keeps each analysis as a JSON document in one SQLite table, with the columns the list needs
 * copied beside it, and keeps language-model replies in a second table. OpenStore inspects an
 * existing file before writing anything, then switches to WAL, applies the schema and prepares
 * persistent statements: the write statement on the writer connection db and the read statements
 * on a separate reader connection. For ":memory:" both are the same connection. Writes take mu and
 * run in immediate transactions; reads take read_mu, or mu when the connections coincide. Version
 * combines the reader's data_version with this process's write count, so a commit from either side
 * changes it.
 */
#include "server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/json.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// A null handle means sqlite3_open_v2 could not allocate one, so there is no message to ask for; a
// fixed out-of-memory text is returned instead.
std::string sqliteMessage(sqlite3* db) {
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("mälu ei jätku");
}

// Runs statements without parameters; the first failure as an Estonian error.
std::optional<Error> exec(sqlite3* db, const char* sql, const std::string& what) {
  // SQLite allocates msg and it is freed after copying. If a call fails without a message, the
  // text of the result code is used.
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Error{what + ": " + text};
}

// Resets a statement and clears its bindings on every way out of a call.
struct Reset {
  // A prepared statement owned by the Store; Reset neither finalizes nor owns it.
  sqlite3_stmt* s;
  ~Reset() {
    // Reset runs before clear_bindings so the next call starts fresh. A read statement that is not
    // reset keeps its read transaction open, and the reader would go on seeing an old snapshot.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call. The
  // explicit length keeps embedded NUL bytes and needs no terminator.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int i) {
  // The column is read as a blob so the stored bytes come back unchanged, with the length from
  // column_bytes. A NULL or zero-length value gives an empty string.
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// What the open of path fails with when the file is not ours or not sound.
std::string notDatabase(const std::string& path, const std::string& why) {
  // Used for every refusal that happens before the schema is written, which is why the message can
  // say the file was left unchanged.
  return "andmebaas „" + path + "“ ei ole kasutatav Kaalukoda andmebaas (" + why +
         "); faili ei muudetud. Vali --db abil teine fail.";
}

// IF NOT EXISTS makes the schema a no-op on a database that already has it, so it runs on every
// open. Both indexes lead with the same key order as the ORDER BY of list_all and list_owner, so
// listing needs no separate sort.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS analyses ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  owner TEXT NOT NULL DEFAULT '',"
    "  title TEXT NOT NULL,"
    "  seeded INTEGER NOT NULL,"
    "  updated_s INTEGER NOT NULL,"
    "  updated_ns INTEGER NOT NULL,"
    "  updated_off INTEGER NOT NULL,"
    "  doc TEXT NOT NULL);"
    // The list is read from these indexes alone, in their order.
    "CREATE INDEX IF NOT EXISTS analyses_list ON analyses(updated_s DESC, updated_ns DESC, id, title, seeded, updated_off);"
    "CREATE INDEX IF NOT EXISTS analyses_owner_list ON analyses(owner, updated_s DESC, updated_ns DESC, id, title, seeded, updated_off);";

// The reply cache of the language-model step: one row per distinct call
// (model, prompt version and message bytes hashed into key).
const char* kReplyCacheSchema =
    "CREATE TABLE IF NOT EXISTS model_replies ("
    "  key TEXT PRIMARY KEY NOT NULL,"
    "  model TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  created_s INTEGER NOT NULL);";

}  // namespace

// Statements are finalized before the connections are closed, because sqlite3_close refuses a
// connection that still has unfinalized statements; finalizing a null statement does nothing. The
// reader is closed separately only when it is a connection of its own.
Store::~Store() {
  for (sqlite3_stmt* s : {put, get, list_all, list_owner, count, data_version}) sqlite3_finalize(s);
  if (reader != nullptr && reader != db) sqlite3_close(reader);
  if (db != nullptr) sqlite3_close(db);
}

// XDG_DATA_HOME counts only when it is absolute, then HOME. When neither is usable the result is
// "", which callers must treat as having no default.
std::string DefaultDatabasePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kaalukoda/kaalukoda.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/kaalukoda/kaalukoda.db";
  return "";
}

// Returns true without touching anything when the path has no folder part or the folder already
// exists. A newly created folder is set to owner-only access.
Result<bool> MakeDatabaseFolder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (parent.empty() || std::filesystem::exists(parent, ec)) return true;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error{"andmebaasi kausta „" + parent.string() + "“ ei saa luua: " + ec.message()};
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  if (ec) return Error{"andmebaasi kausta „" + parent.string() + "“ õigusi ei saa seada: " + ec.message()};
  return true;
}

// The order of steps matters. The file is created first with owner-only mode. It is then opened
// and inspected without writing, and only after that switched to WAL and given the schema. The
// reader connection and the statements are made last, so an error at any step returns before the
// Store is handed out.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  auto store = std::make_unique<Store>();
  store->path = path;
  const bool memory = path == ":memory:";
  // A relative name gets "./" in front, so that SQLite never reads it as a
  // URI ("file:…"), whatever it holds.
  std::string name = memory || path.starts_with("/") ? path : "./" + path;
  // A missing folder is reported rather than created here; MakeDatabaseFolder is the call that
  // creates one.
  if (!memory) {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
      return Error{"andmebaasi kausta „" + parent.string() + "“ ei ole olemas; loo see või vali --db abil teine fail"};
    }
    // SQLite gives the WAL and shared-memory files the mode of the database
    // file, so a new file is made for the owner only before SQLite opens it.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Error{"andmebaasi „" + path + "“ ei saa luua: " + std::strerror(errno)};
    }
  }
  // CREATE is given only for ":memory:". A file was made just above, so if it has vanished the
  // open fails instead of SQLite recreating it with a default mode. FULLMUTEX lets threads share
  // each connection.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (memory ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(name.c_str(), &store->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    return Error{"andmebaasi „" + path + "“ ei saa avada: " + sqliteMessage(store->db)};
  }
  sqlite3* db = store->db;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, store->busy_ms);
  if (!memory && sqlite3_db_readonly(db, "main") == 1) {
    return Error{"andmebaasi „" + path + "“ ei saa kirjutada (fail on ainult lugemiseks); faili ei muudetud."};
  }

  // Read before anything is written: a file that is not a database, or a
  // database of another program, is left exactly as it is.
  sqlite3_stmt* s = nullptr;
  // The id is 0 when the header sets none, which includes a new empty file.
  rc = sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &s, nullptr);
  std::int64_t app = 0;
  if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) app = sqlite3_column_int64(s, 0);
  rc = sqlite3_finalize(s);
  // For a file that is not a database, the error from the step surfaces through finalize, so both
  // queries check finalize rather than prepare.
  if (rc != SQLITE_OK) return Error{notDatabase(path, sqliteMessage(db))};
  std::int64_t objects = 0;
  s = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) objects = sqlite3_column_int64(s, 0);
  rc = sqlite3_finalize(s);
  if (rc != SQLITE_OK) return Error{notDatabase(path, sqliteMessage(db))};
  // An empty database with no objects is accepted whatever its id, because it is about to receive
  // ours. Any existing content must carry kApplicationID.
  if (objects > 0 && app != kApplicationID) {
    return Error{notDatabase(path, "selle on loonud teine programm")};
  }
  if (objects > 0) {
    s = nullptr;
    std::string verdict;
    // quick_check returns the single row "ok" when it finds no problem; any other first row is
    // quoted in the refusal.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) verdict = columnText(s, 0);
    rc = sqlite3_finalize(s);
    if (rc != SQLITE_OK) return Error{notDatabase(path, sqliteMessage(db))};
    if (verdict != "ok") return Error{notDatabase(path, "fail on rikutud: " + verdict)};
  }

  // Only file databases switch to WAL; an in-memory database cannot use it, so that step is
  // skipped there.
  if (!memory) {
    s = nullptr;
    std::string mode;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) mode = columnText(s, 0);
    rc = sqlite3_finalize(s);
    if (rc != SQLITE_OK) {
      // Extended result codes are on, so the low byte is masked off to compare the primary code.
      if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN) {
        return Error{"andmebaasi „" + path + "“ ei saa kirjutada: " + sqliteMessage(db) + "; faili ei muudetud."};
      }
      return Error{notDatabase(path, sqliteMessage(db))};
    }
    if (mode != "wal") return Error{"andmebaasi „" + path + "“ ei saa lülitada WAL-režiimi (" + mode + ")"};
  }
  // A reply is sent only after its analysis is on disk.
  if (auto e = exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", "andmebaasi seadistamine ebaõnnestus")) {
    return *e;
  }
  // A new database gets its application id and schema in one transaction, so a failure leaves no
  // half-made file that the next open would take for ours. exec stops at the first failing
  // statement with BEGIN still open, hence the ROLLBACK.
  if (objects == 0) {
    std::string init = "BEGIN; PRAGMA application_id=" + std::to_string(kApplicationID) + "; " + kSchema + " COMMIT;";
    if (auto e = exec(db, init.c_str(), "andmebaasi „" + path + "“ ei saa luua")) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return *e;
    }
  } else if (auto e = exec(db, kSchema, "andmebaasi „" + path + "“ ei saa kasutada")) {
    return *e;
  }
  if (auto e = exec(db, kReplyCacheSchema, "andmebaasi „" + path + "“ ei saa kasutada")) return *e;

  // Reads go through a connection of their own: in WAL mode they see the
  // last commit and never wait for a writer.
  store->reader = db;
  if (!memory) {
    rc = sqlite3_open_v2(name.c_str(), &store->reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) return Error{"andmebaasi „" + path + "“ ei saa avada: " + sqliteMessage(store->reader)};
    sqlite3_extended_result_codes(store->reader, 1);
    sqlite3_busy_timeout(store->reader, store->busy_ms);  // only for recovery after a crash
  }

  // put runs on the writer; every read statement runs on the reader. PERSISTENT tells SQLite the
  // statements are kept for the Store's whole life.
  struct {
    sqlite3* conn;
    sqlite3_stmt** out;
    const char* sql;
  } statements[] = {
      {db, &store->put,
       "INSERT OR REPLACE INTO analyses(id, owner, title, seeded, updated_s, updated_ns, updated_off, doc) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {store->reader, &store->get, "SELECT doc FROM analyses WHERE id = ?1"},
      {store->reader, &store->list_all,
       "SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses "
       "ORDER BY updated_s DESC, updated_ns DESC, id"},
      {store->reader, &store->list_owner,
       "SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses WHERE owner = ?1 "
       "ORDER BY updated_s DESC, updated_ns DESC, id"},
      {store->reader, &store->count, "SELECT count(*) FROM analyses"},
      {store->reader, &store->data_version, "PRAGMA data_version"},
  };
  for (auto& st : statements) {
    if (sqlite3_prepare_v3(st.conn, st.sql, -1, SQLITE_PREPARE_PERSISTENT, st.out, nullptr) != SQLITE_OK) {
      return Error{notDatabase(path, sqliteMessage(st.conn))};
    }
  }
  return store;
}

namespace {

// The wire form of a, as the store keeps it.
Result<std::string> document(const core::analysis::Analysis& a) {
  // A serialisation failure returns here, before any lock or transaction is taken.
  auto doc = core::base::json::Write(a);
  if (!doc.ok()) return Error{"analüüsi ei saa salvestada: " + doc.error().message};
  return doc;
}

// The lock of the read statements: the writer's when both use one connection.
std::mutex& readLock(Store& st) { return st.reader == st.db ? st.mu : st.read_mu; }

// Writes one analysis and its document with the put statement; the caller
// holds the lock and the transaction.
std::optional<Error> putOne(Store& st, const core::analysis::Analysis& a, std::string_view doc,
                            std::string_view owner) {
  // Reset also frees the put statement when the call returns an error. INSERT OR REPLACE
  // overwrites a row with the same id, owner column included.
  sqlite3_stmt* s = st.put;
  Reset reset{s};
  bindText(s, 1, a.ID);
  bindText(s, 2, owner);
  bindText(s, 3, a.Title);
  sqlite3_bind_int(s, 4, a.Seeded ? 1 : 0);
  // The time is stored in three columns: seconds and nanoseconds give the order, and the offset is
  // kept only so the stamp can be rebuilt.
  sqlite3_bind_int64(s, 5, a.UpdatedAt.unix_seconds);
  sqlite3_bind_int64(s, 6, a.UpdatedAt.nanos);
  sqlite3_bind_int64(s, 7, a.UpdatedAt.offset_seconds);
  bindText(s, 8, doc);
  if (sqlite3_step(s) != SQLITE_DONE) return Error{"analüüsi ei saa salvestada: " + sqliteMessage(st.db)};
  return std::nullopt;
}

// Runs write inside one immediate transaction: all of it or none; waits at
// most busy_ms for another program's lock. The caller holds mu.
template <class Write>
std::optional<Error> transaction(Store& st, Write write) {
  // BEGIN IMMEDIATE takes the write lock at once, so any wait for another writer happens here,
  // bounded by busy_ms, and not at a later statement inside the transaction.
  sqlite3_busy_timeout(st.db, st.busy_ms);
  if (auto e = exec(st.db, "BEGIN IMMEDIATE", "analüüsi ei saa salvestada")) {
    // The primary BUSY code means the wait ran out. The message then reports how long it waited,
    // not SQLite's text.
    if ((sqlite3_errcode(st.db) & 0xff) == SQLITE_BUSY) {
      return Error{"analüüsi ei saa salvestada: andmebaas „" + st.path +
                   "“ on lukus (sinna kirjutab teine programm) ka pärast " + std::to_string(st.busy_ms) +
                   " ms ootamist; proovi hiljem uuesti"};
    }
    return e;
  }
  // Any error from write undoes all of its statements.
  if (auto e = write()) {
    sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  ++st.writes;  // before COMMIT: a failed commit may still have changed the file
  // exec can fail on COMMIT and leave the transaction open, so it is rolled back before the error
  // is returned.
  if (auto e = exec(st.db, "COMMIT", "analüüsi ei saa salvestada")) {
    sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  return std::nullopt;
}

}  // namespace

// All rows go into one transaction, so one unserialisable or failing analysis undoes the ones put
// before it. An empty vector still commits an empty transaction and raises writes by one.
Result<bool> Store::PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) {
  std::lock_guard lock(mu);
  auto e = transaction(*this, [&]() -> std::optional<Error> {
    for (const auto& a : all) {
      auto doc = document(a);
      if (!doc.ok()) return doc.error();
      if (auto e = putOne(*this, a, *doc, owner)) return e;
    }
    return std::nullopt;
  });
  if (e) return *e;
  return true;
}

// Returns the exact document it stored, so the caller can reply with those bytes without
// serialising again.
Result<std::string> Store::Put(const core::analysis::Analysis& a, std::string_view owner) {
  auto doc = document(a);  // written before the lock is taken
  if (!doc.ok()) return doc;
  std::lock_guard lock(mu);
  if (auto e = transaction(*this, [&] { return putOne(*this, a, *doc, owner); })) return *e;
  return doc;
}

// A missing row gives an empty optional; only a failed step gives an error.
Result<std::optional<std::string>> Store::Document(std::string_view id) {
  std::lock_guard lock(readLock(*this));
  Reset reset{get};
  bindText(get, 1, id);
  int rc = sqlite3_step(get);
  if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(get, 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return Error{"analüüsi ei saa lugeda: " + sqliteMessage(reader)};
}

// An empty owner lists every analysis; any other value lists only that owner's rows. Rows come
// newest first by seconds, then nanoseconds, with ties broken by id. The offset plays no part in
// the order.
Result<std::vector<core::store::Summary>> Store::List(std::string_view owner) {
  std::lock_guard lock(readLock(*this));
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
  if (rc != SQLITE_DONE) return Error{"analüüside loendit ei saa lugeda: " + sqliteMessage(reader)};
  return out;
}

// For example, data_version 3 with 5 local writes gives (3 << 32) + 5 = 12884901893. Either a
// commit seen by the reader or a write from this process changes the result.
Result<std::uint64_t> Store::Version() {
  std::lock_guard lock(readLock(*this));
  Reset reset{data_version};
  if (sqlite3_step(data_version) != SQLITE_ROW) return Error{"andmebaasi ei saa lugeda: " + sqliteMessage(reader)};
  // data_version changes with the commits of other connections only (the
  // writer is one of them, unless it is the reader itself).
  return (static_cast<std::uint64_t>(sqlite3_column_int64(data_version, 0)) << 32) + writes;
}

// Reads through the reader, so it sees the last committed state.
Result<std::int64_t> Store::Count() {
  std::lock_guard lock(readLock(*this));
  Reset reset{count};
  if (sqlite3_step(count) != SQLITE_ROW) return Error{"andmebaasi ei saa lugeda: " + sqliteMessage(reader)};
  return static_cast<std::int64_t>(sqlite3_column_int64(count, 0));
}

// Prepared and finalized on each call rather than kept. Gives an empty optional when the key has
// no row.
Result<std::optional<std::string>> CachedReply(Store& st, std::string_view key) {
  std::lock_guard lock(readLock(st));
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(st.reader, "SELECT body FROM model_replies WHERE key = ?1", -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Error{"keelemudeli vahemälu ei saa lugeda: " + sqliteMessage(st.reader)};
  }
  bindText(s, 1, key);
  int rc = sqlite3_step(s);
  std::optional<std::string> out;
  if (rc == SQLITE_ROW) out = columnText(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error{"keelemudeli vahemälu ei saa lugeda: " + sqliteMessage(st.reader)};
  return out;
}

// The insert runs under mu in autocommit mode, outside transaction(). created_s comes from
// SQLite's own clock, and a repeated key replaces the earlier reply.
Result<bool> KeepReply(Store& st, std::string_view key, std::string_view model, std::string_view body) {
  std::lock_guard lock(st.mu);
  sqlite3_busy_timeout(st.db, st.busy_ms);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(st.db,
                         "INSERT OR REPLACE INTO model_replies(key, model, body, created_s) "
                         "VALUES(?1, ?2, ?3, CAST(strftime('%s','now') AS INTEGER))",
                         -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Error{"keelemudeli vastust ei saa vahemällu salvestada: " + sqliteMessage(st.db)};
  }
  bindText(s, 1, key);
  bindText(s, 2, model);
  bindText(s, 3, body);
  // Raised before the step, as in transaction(), because a failed write may still have changed the
  // file.
  ++st.writes;
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return Error{"keelemudeli vastust ei saa vahemällu salvestada: " + sqliteMessage(st.db)};
  return true;
}

}  // namespace server
