#include "server/store/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <unordered_map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/base/system.h"
#include "server/store/packing.h"

namespace server {

// One connection of the pool: nothing until first used or after it broke.
// Its lease holder alone uses conn and prepared; busy is read and written under the pool's mutex.
struct PgConnection {
  pg_conn* conn = nullptr;
  bool busy = false;
  // The statements prepared on conn, by their text: the name to run them by.
  std::unordered_map<std::string, std::string> prepared;
};

struct PostgresStore::State {
  std::string url;   // as given, password included: only for libpq
  std::string name;  // the URL without its password
  std::vector<std::string> secrets;  // the URL's password in every spelling, kept out of every message
  PostgresOptions options;
  // The pool: a call borrows a connection that is not busy.
  core::base::Mutex mu;
  std::condition_variable_any freed;
  std::vector<PgConnection> pool GUARDED_BY(mu);
  int waiting GUARDED_BY(mu) = 0;
  std::atomic<bool> unreachable{false};
  // The documents read last, by ID, with the row version they were read from
  // (PostgreSQL's xmin, new with every write of the row, also when an ID is
  // used again): a read then asks the database only whether the row is still
  // that one (Current). At most kCachedBytes of documents of at most
  // kCachedDocument bytes each.
  static constexpr size_t kCachedBytes = 64 << 20, kCachedDocument = 1 << 20;
  core::base::Mutex docs_mu;
  std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<const std::string>>> docs GUARDED_BY(docs_mu);
  size_t docs_bytes GUARDED_BY(docs_mu) = 0;
  // Calls counted for pruning refilled limits and expired sessions now and then.
  std::atomic<std::uint64_t> limit_calls{0}, session_calls{0}, write_calls{0};
  // Prune statements that failed (the call they follow has succeeded): each
  // counted, the first written to log (one line, no password), later ones not.
  std::atomic<std::uint64_t> prune_errors{0};
  std::atomic<bool> prune_logged{false};
  core::base::Mutex log_mu;
  std::function<void(std::string_view)> log GUARDED_BY(log_mu);  // empty: standard error
  // The key of the form tokens of visitors without a session, the same for
  // every instance on this database (the table form_key), read at open.
  std::string form_key;
};

namespace {

using core::base::Error;
using core::base::Result;
using Clock = std::chrono::steady_clock;
using State = PostgresStore::State;

// The key of the advisory lock that migrations run under ("KLKD").
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(1263291204)";

// The migrations, the first one bringing an empty database to schema 1.
// Each runs inside the migration's transaction.
const char* const kMigrations[] = {
    "CREATE TABLE analyses ("
    "  id text COLLATE \"C\" PRIMARY KEY,"
    "  owner text COLLATE \"C\" NOT NULL DEFAULT '',"
    "  title text NOT NULL,"
    "  seeded boolean NOT NULL,"
    "  updated_s bigint NOT NULL,"
    "  updated_ns bigint NOT NULL,"
    "  updated_off bigint NOT NULL,"
    "  doc text NOT NULL,"
    "  version bigint NOT NULL DEFAULT 1);"
    "CREATE INDEX analyses_list ON analyses(updated_s DESC, updated_ns DESC, id);"
    "CREATE INDEX analyses_owner_list ON analyses(owner, updated_s DESC, updated_ns DESC, id);"
    "CREATE TABLE versions ("
    "  analysis text COLLATE \"C\" NOT NULL,"
    "  number bigint NOT NULL,"
    "  at_s bigint NOT NULL,"
    "  at_ns bigint NOT NULL,"
    "  at_off bigint NOT NULL,"
    "  actor text NOT NULL,"
    "  change text NOT NULL,"
    "  doc text NOT NULL,"
    "  PRIMARY KEY(analysis, number));"
    "CREATE TABLE model_replies ("
    "  key text COLLATE \"C\" PRIMARY KEY,"
    "  model text NOT NULL,"
    "  body text NOT NULL,"
    "  created_s bigint NOT NULL);"
    // One row, bumped by every transaction that changes the analyses.
    "CREATE TABLE changes (id integer PRIMARY KEY CHECK (id = 1), n bigint NOT NULL);"
    "INSERT INTO changes VALUES (1, 0);"
    // A row without tokens is a bucket being made.
    "CREATE TABLE creation_limits (actor bytea PRIMARY KEY, tokens double precision, at double precision);"
    // Keyed by the SHA-256 of the session id, never the id itself.
    "CREATE TABLE sessions ("
    "  key text COLLATE \"C\" PRIMARY KEY,"
    "  csrf text NOT NULL,"
    "  signed_in boolean NOT NULL,"
    "  username text NOT NULL,"
    "  expires double precision NOT NULL);"
    "CREATE INDEX sessions_expires ON sessions(expires);",
    // Schema 2 (sessions): only signed-in sessions are stored; the form tokens
    // of visitors without one are signed with a key every instance reads here.
    "DELETE FROM sessions WHERE NOT signed_in;"
    "CREATE TABLE form_key (id integer PRIMARY KEY CHECK (id = 1), key text NOT NULL);",
    // Schema 3 (editors): each analysis gains the editors its owner names (user names joined by
    // line breaks; none for every analysis so far).
    "ALTER TABLE analyses ADD COLUMN editors text NOT NULL DEFAULT '';",
    // Schema 4 (packing): states packed, write limits, removals in batches.
    // A state's doc becomes bytes: the plain ones stay as they were (their
    // UTF-8), new ones are packed (server/store/packing.h). The write limits
    // are counted per analysis and writer; the analyses being removed are
    // kept until all their states are gone.
    "ALTER TABLE versions ALTER COLUMN doc TYPE bytea USING convert_to(doc, 'UTF8');"
    "CREATE TABLE write_limits (key bytea PRIMARY KEY, tokens double precision, at double precision);"
    "CREATE TABLE removals (id text COLLATE \"C\" PRIMARY KEY);",
};
static_assert(std::size(kMigrations) == kPostgresSchema);

// Every this many calls, a call also forgets refilled limits and expired sessions.
constexpr std::uint64_t kPruneEvery = 64;

// True when s is valid UTF-8 without NUL: what a PostgreSQL text can hold.
bool textable(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

// The parameters of one statement. A text that PostgreSQL cannot hold marks
// them unusable (bad) instead of being cut at a NUL.
struct Params {
  std::vector<std::string> values;
  std::vector<int> formats;  // 0 text, 1 binary
  bool bad = false;

  Params& text(std::string_view s) {
    if (!textable(s)) bad = true;
    values.emplace_back(bad ? std::string_view() : s);
    formats.push_back(0);
    return *this;
  }
  Params& bytes(std::string_view s) {
    values.emplace_back(s);
    formats.push_back(1);
    return *this;
  }
  Params& num(std::int64_t n) { return text(std::to_string(n)); }
  Params& real(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return text(buf);
  }
  Params& flag(bool b) { return text(b ? "t" : "f"); }
};

// A statement's result rows.
struct Rows {
  std::unique_ptr<PGresult, void (*)(PGresult*)> r{nullptr, PQclear};
  int size() const { return r ? PQntuples(r.get()) : 0; }
  std::string str(int row, int col) const {
    return std::string(PQgetvalue(r.get(), row, col), static_cast<size_t>(PQgetlength(r.get(), row, col)));
  }
  std::int64_t num(int row, int col) const { return std::strtoll(PQgetvalue(r.get(), row, col), nullptr, 10); }
  double real(int row, int col) const { return std::strtod(PQgetvalue(r.get(), row, col), nullptr); }
  bool flag(int row, int col) const { return PQgetvalue(r.get(), row, col)[0] == 't'; }
  bool null(int row, int col) const { return PQgetisnull(r.get(), row, col) != 0; }
  // A bytea column's bytes (its text form is "\x" and hex digits).
  std::string bytes(int row, int col) const {
    size_t n = 0;
    unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r.get(), row, col)), &n);
    if (b == nullptr) return std::string();
    std::string out(reinterpret_cast<const char*>(b), n);
    PQfreemem(b);
    return out;
  }
};

// What failed: the Estonian text and whether the database could not be reached.
struct Failure {
  std::string message;
  bool unreachable = false;
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// libpq's message without its trailing line break and without the password.
std::string pgText(const State& st, const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (auto& c : s) {
    if (c == '\n') c = ' ';
  }
  for (const auto& secret : st.secrets) s = replaceAll(std::move(s), secret, "***");
  return s.empty() ? "tundmatu viga" : s;
}

std::string cannotReach(const State& st, const std::string& why) {
  return "andmebaasiga „" + st.name + "“ ei saa ühendust: " + why;
}

// True for the SQLSTATEs of a lost or refused connection: class 08 and the
// server shutting down or starting (57P01, 57P02, 57P03).
bool connectionState(const char* state) {
  if (state == nullptr) return false;
  std::string_view s(state);
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

void closeConnection(PgConnection& c) {
  if (c.conn != nullptr) PQfinish(c.conn);
  c.conn = nullptr;
  c.prepared.clear();
}

// Opens c's connection when it has none: the URL with our timeouts in
// front (the URL's own settings win) and UTF-8 after it.
std::optional<Failure> connect(State& st, PgConnection& c) {
  if (c.conn != nullptr && PQstatus(c.conn) == CONNECTION_OK) return std::nullopt;
  closeConnection(c);
  const std::string timeout = std::to_string(std::max(2, st.options.connect_timeout_s));
  const std::string user_timeout = std::to_string(std::max(2, st.options.connect_timeout_s) * 2000);
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "application_name", "dbname",
                        "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "1", "10", "3", "3", user_timeout.c_str(), "kaalukoda-server",
                          st.url.c_str(), "UTF8", nullptr};
  c.conn = PQconnectdbParams(keys, values, 1);
  if (c.conn == nullptr) return Failure{cannotReach(st, "mälu ei jätku"), true};
  if (PQstatus(c.conn) != CONNECTION_OK) {
    Failure f{cannotReach(st, pgText(st, PQerrorMessage(c.conn))), true};
    closeConnection(c);
    return f;
  }
  PQsetNoticeProcessor(c.conn, [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
  if (PQsetnonblocking(c.conn, 1) != 0) {
    Failure f{cannotReach(st, pgText(st, PQerrorMessage(c.conn))), true};
    closeConnection(c);
    return f;
  }
  return std::nullopt;
}

// Waits until c's socket is ready (for writing too when write) or the deadline passes.
bool waitSocket(PGconn* c, bool write, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(c), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One round trip on a connection: run sends what was queued and then
// collects every result into last (the first error into first_error):
// nothing when all came, otherwise why the connection is of no further use.
struct Exchange {
  const State& st;
  PGconn* conn;
  Clock::time_point deadline;
  Rows last;
  std::optional<Failure> first_error;

  std::optional<std::string> run(int sent) {
    if (sent == 0) return pgText(st, PQerrorMessage(conn));
    for (;;) {
      int f = PQflush(conn);
      if (f == 0) break;
      if (f < 0) return pgText(st, PQerrorMessage(conn));
      if (!waitSocket(conn, true, deadline)) return std::string("andmebaas ei vasta");
      if (PQconsumeInput(conn) == 0) return pgText(st, PQerrorMessage(conn));
    }
    return collect();
  }

  std::optional<std::string> collect() {
    for (;;) {
      while (PQisBusy(conn) != 0) {
        if (!waitSocket(conn, false, deadline)) return std::string("andmebaas ei vasta");
        if (PQconsumeInput(conn) == 0) return pgText(st, PQerrorMessage(conn));
      }
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) return std::nullopt;
      ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        if (!first_error) first_error = failure(r);
        PQclear(r);
        continue;
      }
      last.r.reset(r);
    }
  }

  // The failure that result r reports.
  Failure failure(PGresult* r) const {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string why = pgText(st, primary != nullptr ? primary : PQresultErrorMessage(r));
    if (state != nullptr) why += " (" + std::string(state) + ")";
    bool lost = connectionState(state) || PQstatus(conn) != CONNECTION_OK;
    return Failure{lost ? cannotReach(st, why) : "andmebaas „" + st.name + "“: " + why, lost};
  }
};

// Runs sql (one statement with p bound, or several without parameters when
// multi) on c's connection and returns its last result, never waiting past
// the statement deadline. A connection that broke or timed out is closed so
// that its next use connects anew.
Result<Rows> run(State& st, PgConnection& c, const char* sql, const Params& p, Failure& fail,
                 bool multi = false, bool check_idle = true) {
  auto broken = [&](const std::string& why) -> Result<Rows> {
    fail = Failure{cannotReach(st, why), true};
    closeConnection(c);
    return Error{fail.message};
  };
  if (c.conn == nullptr) {
    if (auto f = connect(st, c)) {
      fail = *f;
      return Error{fail.message};
    }
    // Every connection gets the statement timeout when it is made.
    Params t;
    t.num(st.options.statement_timeout_ms);
    auto set = run(st, c, "SELECT set_config('statement_timeout', $1, false)", t, fail, false, false);
    if (!set.ok()) return set;
    check_idle = false;
  }
  PGconn* conn = c.conn;
  if (check_idle) {
    // An idle connection has nothing to read unless the server has said
    // goodbye (a restart, a terminated session): it is made anew before it
    // fails a call.
    pollfd idle{PQsocket(conn), POLLIN, 0};
    if (::poll(&idle, 1, 0) != 0) {
      closeConnection(c);
      return run(st, c, sql, p, fail, multi, false);
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(st.options.statement_timeout_ms + 5000);
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& v : p.values) {
    values.push_back(v.c_str());
    lengths.push_back(static_cast<int>(v.size()));
  }
  Exchange ex{st, conn, deadline, Rows{}, std::nullopt};
  // A statement with parameters is prepared once per connection and run by
  // its name after that: the server parses and plans it only the first time.
  const std::string* name = nullptr;
  if (!multi) {
    auto it = c.prepared.find(sql);
    if (it == c.prepared.end()) {
      std::string fresh = "k" + std::to_string(c.prepared.size() + 1);
      if (auto e = ex.run(PQsendPrepare(conn, fresh.c_str(), sql, static_cast<int>(values.size()), nullptr))) {
        return broken(*e);
      }
      if (!ex.first_error && PQstatus(conn) == CONNECTION_OK) it = c.prepared.emplace(sql, std::move(fresh)).first;
    }
    if (it != c.prepared.end()) name = &it->second;
  }
  if (!ex.first_error && (multi || name != nullptr)) {
    int sent = multi ? PQsendQuery(conn, sql)
                     : PQsendQueryPrepared(conn, name->c_str(), static_cast<int>(values.size()), values.data(),
                                           lengths.data(), p.formats.data(), 0);
    if (auto e = ex.run(sent)) return broken(*e);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    if (!ex.first_error) ex.first_error = Failure{cannotReach(st, pgText(st, PQerrorMessage(conn))), true};
    ex.first_error->unreachable = true;
    closeConnection(c);
  }
  if (ex.first_error) {
    fail = *ex.first_error;
    return Error{fail.message};
  }
  return std::move(ex.last);
}

// A connection of the pool, borrowed for one call and given back after it.
struct Lease {
  State& st;
  PgConnection* c = nullptr;
  Failure fail;  // the call's failure, if any
  bool failed = false;

  explicit Lease(State& s) : st(s) {}
  Lease(const Lease&) = delete;
  ~Lease() {
    if (c == nullptr) return;
    // A connection left inside a transaction is of no use to the next caller.
    if (c->conn != nullptr && PQtransactionStatus(c->conn) != PQTRANS_IDLE) closeConnection(*c);
    core::base::MutexLock lock(st.mu);
    c->busy = false;
    st.freed.notify_one();
  }

  // Takes a free connection, waiting at most the pool's wait.
  bool take() {
    core::base::MutexLock lock(st.mu);
    ++st.waiting;
    bool got = st.freed.wait_for(st.mu, std::chrono::milliseconds(st.options.pool_wait_ms), [&]() REQUIRES(st.mu) {
      for (auto& p : st.pool) {
        if (!p.busy) return true;
      }
      return false;
    });
    --st.waiting;
    if (!got) {
      fail = Failure{"andmebaasi „" + st.name + "“ kõik " + std::to_string(st.pool.size()) +
                         " ühendust on " + std::to_string(st.options.pool_wait_ms) +
                         " ms jooksul kasutusel; proovi hiljem uuesti",
                     false};
      failed = true;
      return false;
    }
    // A connected one first.
    for (auto& p : st.pool) {
      if (!p.busy && p.conn != nullptr) {
        c = &p;
        break;
      }
    }
    if (c == nullptr) {
      for (auto& p : st.pool) {
        if (!p.busy) {
          c = &p;
          break;
        }
      }
    }
    c->busy = true;
    return true;
  }

  // Runs one statement; nothing after the first failure.
  std::optional<Rows> exec(const char* sql, const Params& p = {}) {
    if (failed) return std::nullopt;
    if (c == nullptr && !take()) return std::nullopt;
    auto r = run(st, *c, sql, p, fail);
    if (!r.ok()) {
      failed = true;
      return std::nullopt;
    }
    return std::move(*r);
  }

  bool execMulti(const char* sql) {
    if (failed) return false;
    if (c == nullptr && !take()) return false;
    auto r = run(st, *c, sql, Params{}, fail, true);
    if (!r.ok()) failed = true;
    return r.ok();
  }

  // The call's failure as an Error for the caller, noting the database as
  // unreachable (or reached) for Unreachable().
  Error error(const std::string& what) {
    if (fail.unreachable) st.unreachable = true;
    return fail.unreachable ? core::base::Unavailable(what + ": " + fail.message)
                            : core::base::Internal(what + ": " + fail.message);
  }

  // Notes a call that went through.
  void reached() { st.unreachable = false; }

  // Fails the call with a message of our own (not the database's): false.
  bool refuse(const std::string& message) {
    fail = Failure{message, false};
    failed = true;
    return false;
  }

  // Runs body inside one transaction: body returns false to roll back (its
  // own refusal or a failed statement). True when committed.
  template <class Body>
  bool transaction(Body body) {
    if (!exec("BEGIN").has_value()) return false;
    bool ok = body();
    if (!ok || failed) {
      if (!failed || (c != nullptr && c->conn != nullptr && PQstatus(c->conn) == CONNECTION_OK)) {
        Failure keep = fail;
        bool was = failed;
        failed = false;
        exec("ROLLBACK");
        fail = keep;
        failed = was;
      }
      return false;
    }
    return exec("COMMIT").has_value();
  }
};

constexpr const char* kBump = "UPDATE changes SET n = n + 1 WHERE id = 1";

// Runs a prune statement after the call's own work: a failure leaves that work
// as it is, is counted, and the first one of the store is written to its log.
void prune(Lease& l, std::string_view what, const char* sql, const Params& p = {}) {
  if (l.failed || l.exec(sql, p)) return;
  State& st = l.st;
  st.prune_errors.fetch_add(1, std::memory_order_relaxed);
  if (st.prune_logged.exchange(true)) return;
  const std::string line = "kaalukoda-server: hoiatus: " + std::string(what) + " kustutamine andmebaasist „" + st.name +
                           "“ ebaõnnestus: " + l.fail.message +
                           " (edasisi selliseid vigu ei logita, need loeb mõõdik kaalukoda_store_prune_errors_total)";
  core::base::MutexLock lock(st.log_mu);
  if (st.log) {
    st.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// The wire form of a, as the store keeps it.
Result<std::string> document(const core::analysis::Analysis& a) {
  auto doc = core::base::json::Write(a);
  if (!doc.ok()) return Error{"analüüsi ei saa salvestada: " + doc.error().message};
  return doc;
}

// The message of an analysis whose texts PostgreSQL cannot hold.
std::string untextable(const std::string& what) {
  return what + ": tekstis on NUL-märk või vigane UTF-8, mida andmebaas ei talleta";
}

// Writes analysis a as its state 1 under owner, inside the caller's transaction.
bool putOne(Lease& l, const core::analysis::Analysis& a, const std::string& doc, std::string_view owner) {
  Params row;
  row.text(a.ID).text(owner).text(a.Title).flag(a.Seeded).num(a.UpdatedAt.unix_seconds).num(a.UpdatedAt.nanos)
      .num(a.UpdatedAt.offset_seconds).text(doc);
  Params drop;
  drop.text(a.ID);
  auto packed = PackState(doc, 0, "");
  if (!packed.ok()) return l.refuse(packed.error().message);
  Params state;
  state.text(a.ID).num(a.UpdatedAt.unix_seconds).num(a.UpdatedAt.nanos).num(a.UpdatedAt.offset_seconds)
      .text(owner).bytes(*packed);
  return l.exec("INSERT INTO analyses(id, owner, title, seeded, updated_s, updated_ns, updated_off, doc, version) "
                "VALUES($1, $2, $3, $4, $5, $6, $7, $8, 1) ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, "
                "title = excluded.title, seeded = excluded.seeded, updated_s = excluded.updated_s, "
                "updated_ns = excluded.updated_ns, updated_off = excluded.updated_off, doc = excluded.doc, "
                "version = 1, editors = ''",
                row) &&
         l.exec("DELETE FROM versions WHERE analysis = $1", drop) &&
         // An ID used again is no longer being removed: its old states are gone above.
         l.exec("DELETE FROM removals WHERE id = $1", drop) &&
         l.exec("INSERT INTO versions(analysis, number, at_s, at_ns, at_off, actor, change, doc) "
                "VALUES($1, 1, $2, $3, $4, $5, 'Loodud', $6)",
                state);
}

// True when every text of a and owner can be stored.
bool storable(const core::analysis::Analysis& a, const std::string& doc, std::string_view owner) {
  return textable(a.ID) && textable(a.Title) && textable(owner) && textable(doc);
}

// The key a session is kept under: the SHA-256 of its id, never the id.
// Every session call fails when the digest cannot be made, rather than
// keying every session alike.
Result<std::string> sessionKey(std::string_view id) {
  auto key = core::base::Sha256Hex(id);
  if (!key) return Error{"seansi võtit ei saa arvutada: SHA-256 ei ole kasutatav"};
  return *key;
}

// n bytes from the system's random source as 2n hex digits; nothing when it fails.
std::optional<std::string> randomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!core::base::SystemRandom(bytes)) return std::nullopt;
  return core::base::Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// v with every "%XX" replaced by the byte it stands for.
std::string percentDecoded(const std::string& v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '%' && k + 2 < v.size()) {
      out += static_cast<char>(std::strtol(v.substr(k + 1, 2).c_str(), nullptr, 16));
      k += 2;
    } else {
      out += v[k];
    }
  }
  return out;
}

}  // namespace

std::string RedactURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  size_t query = url.find('?', start);
  if (query == std::string::npos) query = url.size();
  // As libpq reads it: the user info ends at the first '@' before any '/'.
  size_t host = start;
  size_t stop = url.find_first_of("@/", start);
  std::string out = url.substr(0, start);
  if (stop != std::string::npos && stop < query && url[stop] == '@') {
    std::string userinfo = url.substr(start, stop - start);
    out += userinfo.substr(0, userinfo.find(':')) + "@";
    host = stop + 1;
  }
  out += url.substr(host, query - host);
  if (query == url.size()) return out;
  // The query without any password parameter (its name percent-decoded).
  std::string kept;
  for (size_t i = query + 1; i <= url.size();) {
    size_t amp = url.find('&', i);
    if (amp == std::string::npos) amp = url.size();
    std::string param = url.substr(i, amp - i);
    if (!param.empty() && percentDecoded(param.substr(0, param.find('='))) != "password") {
      kept += (kept.empty() ? "" : "&") + param;
    }
    i = amp + 1;
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

PostgresStore::PostgresStore() : st_(std::make_unique<State>()) {}

PostgresStore::~PostgresStore() {
  core::base::MutexLock lock(st_->mu);
  for (auto& c : st_->pool) closeConnection(c);
}

std::string PostgresStore::Name() const { return st_->name; }
std::string PostgresStore::FormKey() const { return st_->form_key; }
bool PostgresStore::Unreachable() const { return st_->unreachable; }
std::vector<std::string> PostgresStore::Secrets() const { return st_->secrets; }

void PostgresStore::SetLog(std::function<void(std::string_view)> log) {
  core::base::MutexLock lock(st_->log_mu);
  st_->log = std::move(log);
}

PoolUse PostgresStore::Pool() const {
  core::base::MutexLock lock(st_->mu);
  PoolUse u;
  u.size = static_cast<int>(st_->pool.size());
  for (const auto& c : st_->pool) u.in_use += c.busy ? 1 : 0;
  u.waiting = st_->waiting;
  u.prune_errors = st_->prune_errors.load(std::memory_order_relaxed);
  return u;
}

namespace {

// The password as written in url (user info or query) and as libpq reads it
// (parsed, when url parses): none of them may show in a message.
std::vector<std::string> secretsOf(const std::string& url, const PQconninfoOption* parsed) {
  std::vector<std::string> secrets;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t stop = url.find_first_of("@/?", start);
    if (stop != std::string::npos && url[stop] == '@') {
      std::string userinfo = url.substr(start, stop - start);
      if (auto colon = userinfo.find(':'); colon != std::string::npos) secrets.push_back(userinfo.substr(colon + 1));
    }
    for (size_t at = url.find("password=", start); at != std::string::npos; at = url.find("password=", at + 1)) {
      size_t from = at + 9;
      secrets.push_back(url.substr(from, url.find('&', from) - from));
    }
  }
  for (const PQconninfoOption* o = parsed; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) secrets.push_back(o->val);
  }
  return secrets;
}

// Creates the schema or brings it up to date, in one transaction under the
// advisory lock, and reads the form tokens' key (putting one when there is none).
Result<void> setUp(State& st) {
  bool newer = false;
  std::int64_t found = 0;
  Lease l(st);
  bool ok = l.transaction([&] {
    if (!l.exec(kMigrationLock)) return false;
    // Made only when missing: a database already up to date needs no right to create.
    auto known = l.exec("SELECT to_regclass('kaalukoda_schema') IS NOT NULL");
    if (!known) return false;
    if (!known->flag(0, 0) && !l.exec("CREATE TABLE kaalukoda_schema ("
                                       "  version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())")) {
      return false;
    }
    auto v = l.exec("SELECT coalesce(max(version), 0) FROM kaalukoda_schema");
    if (!v) return false;
    found = v->num(0, 0);
    if (found > kPostgresSchema) {
      newer = true;
      return false;
    }
    for (std::int64_t n = found; n < kPostgresSchema; ++n) {
      if (!l.execMulti(kMigrations[n])) return false;
      Params p;
      p.num(n + 1);
      if (!l.exec("INSERT INTO kaalukoda_schema(version) VALUES($1)", p)) return false;
    }
    return true;
  });
  if (newer) {
    return Error{"andmebaas „" + st.name + "“ on Kaalukoda uuema versiooni oma (skeem " + std::to_string(found) +
                 ", see versioon tunneb skeeme kuni " + std::to_string(kPostgresSchema) +
                 "); andmebaasi ei muudetud. Uuenda kaalukoda-server'it."};
  }
  if (!ok) return l.error("andmebaasi „" + st.name + "“ ei saa avada");
  // The first instance to start puts its key; every instance reads the one kept.
  auto fresh = randomHex(32);
  if (!fresh) return Error{"vormivõtit ei saa luua: süsteemi juhuslike arvude allikas ei vasta"};
  Params key;
  key.text(*fresh);
  auto kept = l.exec("INSERT INTO form_key(id, key) VALUES(1, $1) ON CONFLICT (id) DO NOTHING", key);
  auto read = kept ? l.exec("SELECT key FROM form_key WHERE id = 1") : std::nullopt;
  if (!read || read->size() != 1) return l.error("andmebaasi „" + st.name + "“ vormivõtit ei saa lugeda");
  st.form_key = read->str(0, 0);
  return core::base::Ok();
}

}  // namespace

Result<std::unique_ptr<PostgresStore>> OpenPostgres(const std::string& url, const PostgresOptions& options) {
  std::unique_ptr<PostgresStore> store(new PostgresStore());
  State* st = store->st_.get();
  st->url = url;
  st->name = RedactURL(url);
  st->options = options;
  st->options.pool_size = std::max(1, options.pool_size);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &err);
  st->secrets = secretsOf(url, parsed);
  if (parsed != nullptr) PQconninfoFree(parsed);
  for (size_t i = 0, n = st->secrets.size(); i < n; ++i) st->secrets.push_back(percentDecoded(st->secrets[i]));
  std::erase_if(st->secrets, [](const std::string& x) { return x.empty(); });
  // Longer first, so that a password holding another is replaced whole.
  std::sort(st->secrets.begin(), st->secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : st->secrets) st->name = replaceAll(st->name, secret, "***");
  if (parsed == nullptr) {
    std::string why = pgText(*st, err != nullptr ? err : "mälu ei jätku");
    PQfreemem(err);
    return Error{"PostgreSQL-i aadress „" + st->name + "“ ei sobi: " + why};
  }
  {
    core::base::MutexLock lock(st->mu);
    st->pool.resize(static_cast<size_t>(st->options.pool_size));
  }

  // The connection goes back to the pool before the removals take one.
  if (auto ready = setUp(*st); !ready.ok()) return ready.error();

  // A removal that a crash cut short is finished before anything else.
  if (auto finished = FinishRemovals(*store); !finished.ok()) {
    return Error{"andmebaasi „" + st->name + "“ ei saa kasutada: " + finished.error().message};
  }
  return store;
}

Result<void> PostgresStore::PutAll(const std::vector<core::analysis::Analysis>& all, std::string_view owner) {
  std::vector<std::string> docs;
  for (const auto& a : all) {
    auto doc = document(a);
    if (!doc.ok()) return doc.error();
    if (!storable(a, *doc, owner)) return Error{untextable("analüüsi ei saa salvestada")};
    docs.push_back(std::move(*doc));
  }
  Lease l(*st_);
  bool ok = l.transaction([&] {
    for (size_t i = 0; i < all.size(); ++i) {
      if (!putOne(l, all[i], docs[i], owner)) return false;
    }
    return l.exec(kBump).has_value();
  });
  if (!ok) return l.error("analüüse ei saa salvestada");
  l.reached();
  return core::base::Ok();
}

Result<std::string> PostgresStore::Put(const core::analysis::Analysis& a, std::string_view owner) {
  auto doc = document(a);
  if (!doc.ok()) return doc;
  if (!storable(a, *doc, owner)) return Error{untextable("analüüsi ei saa salvestada")};
  Lease l(*st_);
  bool ok = l.transaction([&] { return putOne(l, a, *doc, owner) && l.exec(kBump).has_value(); });
  if (!ok) return l.error("analüüsi ei saa salvestada");
  l.reached();
  return doc;
}

Result<std::optional<std::pair<std::string, std::int64_t>>> PostgresStore::Current(std::string_view id) {
  using Out = std::optional<std::pair<std::string, std::int64_t>>;
  Params p;
  p.text(id);
  if (p.bad) return Out();
  std::shared_ptr<const std::string> kept;
  std::string kept_row;
  {
    core::base::MutexLock lock(st_->docs_mu);
    if (auto it = st_->docs.find(std::string(id)); it != st_->docs.end()) {
      kept_row = it->second.first;
      kept = it->second.second;
    }
  }
  // The document comes only when the row is not the one it was kept from.
  p.text(kept_row);
  Lease l(*st_);
  auto r = l.exec(
      "SELECT version, xmin::text, CASE WHEN xmin::text = $2 THEN NULL ELSE doc END FROM analyses WHERE id = $1", p);
  if (!r) return l.error("analüüsi ei saa lugeda");
  l.reached();
  core::base::MutexLock lock(st_->docs_mu);
  auto forget = [&]() REQUIRES(st_->docs_mu) {
    if (auto it = st_->docs.find(std::string(id)); it != st_->docs.end()) {
      st_->docs_bytes -= it->second.second->size();
      st_->docs.erase(it);
    }
  };
  if (r->size() == 0) {
    forget();
    return Out();
  }
  const std::int64_t version = r->num(0, 0);
  if (kept && r->null(0, 2)) return Out(std::pair(*kept, version));
  auto doc = std::make_shared<const std::string>(r->str(0, 2));
  forget();
  if (doc->size() <= st_->kCachedDocument) {
    while (!st_->docs.empty() && st_->docs_bytes + doc->size() > st_->kCachedBytes) {
      st_->docs_bytes -= st_->docs.begin()->second.second->size();
      st_->docs.erase(st_->docs.begin());
    }
    st_->docs_bytes += doc->size();
    st_->docs.emplace(std::string(id), std::pair(r->str(0, 1), doc));
  }
  return Out(std::pair(*doc, version));
}

namespace {

// Locks the row of analysis key inside l's transaction and reads the number
// (and, when doc is given, the document) of its current state, with the
// latest-state check (CheckLatest) into refused. False on a refusal or a
// failure of the database.
bool lockLatest(Lease& l, const Params& key, std::optional<std::int64_t> expected, std::optional<Error>& refused,
                std::int64_t& current, std::string* doc) {
  auto latest = doc != nullptr ? l.exec("SELECT version, doc FROM analyses WHERE id = $1 FOR UPDATE", key)
                               : l.exec("SELECT version FROM analyses WHERE id = $1 FOR UPDATE", key);
  if (!latest) return false;
  const bool found = latest->size() > 0;
  current = found ? latest->num(0, 0) : 0;
  if (found && doc != nullptr) *doc = latest->str(0, 1);
  if (auto checked = CheckLatest(found, current, expected); !checked.ok()) {
    refused = checked.error();
    return false;
  }
  return true;
}

}  // namespace

Result<Saved> PostgresStore::Update(std::string_view id, std::string_view actor, core::base::Time at,
                                    std::optional<std::int64_t> expected, std::optional<std::int64_t> from,
                                    const Change& change) {
  Params key;
  key.text(id);
  if (key.bad) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  if (!textable(actor)) return core::base::Invalid(untextable("analüüsi ei saa salvestada"));
  Lease l(*st_);
  std::optional<Error> own;  // a refusal or a failure that is not the database's
  std::optional<Saved> saved;
  bool ok = l.transaction([&] {
    std::int64_t current = 0;
    std::string doc;
    if (!lockLatest(l, key, expected, own, current, &doc)) return false;
    auto fetch = [&](std::int64_t n) -> Result<std::optional<std::string>> {
      Params p;
      p.text(id).num(n);
      auto state = l.exec("SELECT doc FROM versions WHERE analysis = $1 AND number = $2", p);
      if (!state) return Error{l.fail.message};
      if (state->size() == 0) return std::optional<std::string>();
      return std::optional<std::string>(state->bytes(0, 0));
    };
    auto next = ApplyChange(current, std::move(doc), from, fetch, change);
    if (!next.ok()) {
      own = next.error();
      return false;
    }
    if (!next->change.empty()) {
      if (!textable(next->analysis.Title) || !textable(next->document) || !textable(next->change)) {
        own = core::base::Internal(untextable("analüüsi ei saa salvestada"));
        return false;
      }
      auto packed = PackNext(next->document, next->version, fetch);
      if (!packed.ok()) {
        own = core::base::Internal(packed.error().message);
        return false;
      }
      const core::analysis::Analysis& a = next->analysis;
      Params row;
      row.text(id).text(a.Title).flag(a.Seeded).num(a.UpdatedAt.unix_seconds).num(a.UpdatedAt.nanos)
          .num(a.UpdatedAt.offset_seconds).text(next->document).num(next->version);
      Params state;
      state.text(id).num(next->version).num(at.unix_seconds).num(at.nanos).num(at.offset_seconds).text(actor)
          .text(next->change).bytes(*packed);
      if (!l.exec("UPDATE analyses SET title = $2, seeded = $3, updated_s = $4, updated_ns = $5, updated_off = $6, "
                  "doc = $7, version = $8 WHERE id = $1",
                  row) ||
          !l.exec("INSERT INTO versions(analysis, number, at_s, at_ns, at_off, actor, change, doc) "
                  "VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                  state) ||
          !l.exec(kBump)) {
        return false;
      }
    }
    saved = std::move(*next);
    return true;
  });
  if (!ok) {
    if (l.failed) return l.error("analüüsi ei saa salvestada");
    return *own;
  }
  l.reached();
  return std::move(*saved);
}

Result<std::optional<Access>> PostgresStore::AccessOf(std::string_view id) {
  Params p;
  p.text(id);
  if (p.bad) return std::optional<Access>();
  Lease l(*st_);
  auto r = l.exec("SELECT owner, editors FROM analyses WHERE id = $1", p);
  if (!r) return l.error("analüüsi omanikku ei saa lugeda");
  l.reached();
  if (r->size() == 0) return std::optional<Access>();
  return std::optional<Access>(Access{r->str(0, 0), SplitEditors(r->str(0, 1))});
}

Result<bool> PostgresStore::SetEditors(std::string_view id, const std::vector<std::string>& editors) {
  Params p;
  p.text(id).text(JoinEditors(editors));
  if (p.bad) return false;
  Lease l(*st_);
  auto r = l.exec("UPDATE analyses SET editors = $2 WHERE id = $1 RETURNING 1", p);
  if (!r) return l.error("analüüsi toimetajaid ei saa salvestada");
  l.reached();
  return r->size() > 0;
}

Result<void> PostgresStore::Remove(std::string_view id, std::optional<std::int64_t> expected) {
  Params key;
  key.text(id);
  if (key.bad) return core::base::NotFound("Sellise tunnusega analüüsi ei ole.");
  {
    Lease l(*st_);
    std::optional<Error> refused;
    // The analysis goes at once and is noted as being removed; from then on
    // no reader sees its states, whichever of them are left.
    bool ok = l.transaction([&] {
      std::int64_t current = 0;
      if (!lockLatest(l, key, expected, refused, current, nullptr)) return false;
      return l.exec("DELETE FROM analyses WHERE id = $1", key) &&
             l.exec("INSERT INTO removals(id) VALUES($1) ON CONFLICT DO NOTHING", key) && l.exec(kBump);
    });
    if (!ok && l.failed) return l.error("analüüsi ei saa kustutada");
    if (!ok) return *refused;
    l.reached();
  }
  // The states in batches; what a failure leaves is finished by a later
  // removal or the next start, and no reader sees it meanwhile.
  (void)FinishRemovals(*this);
  return core::base::Ok();
}

Result<std::int64_t> FinishRemovals(PostgresStore& store) {
  std::int64_t finished = 0;
  for (;;) {
    Lease l(*store.st_);
    bool done = false, finished_one = false;
    const auto start = Clock::now();
    bool ok = l.transaction([&] {
      // One removal at a time, the others left to other instances meanwhile.
      auto next = l.exec("SELECT id FROM removals LIMIT 1 FOR UPDATE SKIP LOCKED");
      if (!next) return false;
      if (next->size() == 0) {
        done = true;
        return true;
      }
      Params p;
      p.text(next->str(0, 0)).num(kRemovalBatch);
      while (Clock::now() - start < kRemovalSlice) {
        auto gone = l.exec("WITH batch AS (DELETE FROM versions WHERE (analysis, number) IN "
                           "(SELECT analysis, number FROM versions WHERE analysis = $1 ORDER BY number LIMIT $2) "
                           "RETURNING 1) SELECT count(*) FROM batch",
                           p);
        if (!gone) return false;
        if (gone->num(0, 0) == 0) {
          finished_one = true;
          Params key;
          key.text(next->str(0, 0));
          return l.exec("DELETE FROM removals WHERE id = $1", key).has_value();
        }
      }
      return true;
    });
    if (!ok) return l.error("analüüsi ei saa kustutada");
    l.reached();
    if (done) return finished;
    if (finished_one) ++finished;
  }
}

namespace {

server::Version versionAt(const Rows& r, int row, int first) {
  server::Version v;
  v.Number = r.num(row, first);
  v.At.unix_seconds = r.num(row, first + 1);
  v.At.nanos = static_cast<std::int32_t>(r.num(row, first + 2));
  v.At.offset_seconds = static_cast<std::int32_t>(r.num(row, first + 3));
  v.Actor = r.str(row, first + 4);
  v.Change = r.str(row, first + 5);
  return v;
}

}  // namespace

Result<std::optional<std::vector<server::Version>>> PostgresStore::States(std::string_view id) {
  return StatesBefore(id, INT64_MAX, -1);
}

Result<std::optional<std::vector<server::Version>>> PostgresStore::StatesBefore(std::string_view id,
                                                                                std::int64_t before,
                                                                                std::int64_t limit) {
  using Out = std::optional<std::vector<server::Version>>;
  Params p;
  p.text(id).num(before);
  if (limit >= 0) p.num(limit);
  if (p.bad) return Out();
  Lease l(*st_);
  // A state is seen only while its analysis is: a removal takes the analysis
  // first and its states after it, in batches. The analysis's row comes as
  // the first row (number 0) so that an empty page tells it apart from none.
  constexpr const char* kPage =
      "SELECT 0, 0, 0, 0, '', '' FROM analyses WHERE id = $1 UNION ALL "
      "(SELECT number, at_s, at_ns, at_off, actor, change FROM versions WHERE analysis = $1 AND number < $2 "
      "AND EXISTS (SELECT 1 FROM analyses WHERE id = $1) ORDER BY number DESC LIMIT $3)";
  constexpr const char* kAll =
      "SELECT 0, 0, 0, 0, '', '' FROM analyses WHERE id = $1 UNION ALL "
      "(SELECT number, at_s, at_ns, at_off, actor, change FROM versions WHERE analysis = $1 AND number < $2 "
      "AND EXISTS (SELECT 1 FROM analyses WHERE id = $1) ORDER BY number DESC)";
  auto r = l.exec(limit >= 0 ? kPage : kAll, p);
  if (!r) return l.error("analüüsi versioone ei saa lugeda");
  l.reached();
  std::vector<server::Version> all;
  bool found = false;
  for (int i = 0; i < r->size(); ++i) {
    if (r->num(i, 0) == 0) {
      found = true;
      continue;
    }
    all.push_back(versionAt(*r, i, 0));
  }
  if (!found) return Out();
  return Out(std::move(all));
}

Result<std::optional<std::string>> PostgresStore::StateDocument(std::string_view id, std::int64_t n) {
  Params p;
  p.text(id).num(n);
  if (p.bad) return std::optional<std::string>();
  Lease l(*st_);
  // The state and, when it is packed against one, its key state, read together.
  auto r = l.exec("SELECT number, doc FROM versions WHERE analysis = $1 AND (number = $2 OR number = $3) "
                  "AND EXISTS (SELECT 1 FROM analyses WHERE id = $1)",
                  Params(p).num(KeyStateOf(n)));
  if (!r) return l.error("analüüsi versiooni ei saa lugeda");
  l.reached();
  std::optional<std::string> stored, key;
  for (int i = 0; i < r->size(); ++i) {
    if (r->num(i, 0) == n) stored = r->bytes(i, 1);
    if (r->num(i, 0) == KeyStateOf(n)) key = r->bytes(i, 1);
  }
  if (!stored) return std::optional<std::string>();
  auto doc = ReadState(*stored, [&](std::int64_t k) -> Result<std::optional<std::string>> {
    if (k == KeyStateOf(n)) return key;
    return std::optional<std::string>();
  });
  if (!doc.ok()) return Error{"analüüsi versiooni ei saa lugeda: " + doc.error().message};
  return std::optional<std::string>(std::move(*doc));
}

Result<std::vector<core::store::Summary>> PostgresStore::List(std::string_view owner) {
  Params p;
  if (!owner.empty()) p.text(owner);
  if (p.bad) return std::vector<core::store::Summary>();
  Lease l(*st_);
  auto r = owner.empty() ? l.exec("SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses "
                                  "ORDER BY updated_s DESC, updated_ns DESC, id")
                         : l.exec("SELECT id, title, seeded, updated_s, updated_ns, updated_off FROM analyses "
                                  "WHERE owner = $1 ORDER BY updated_s DESC, updated_ns DESC, id",
                                  p);
  if (!r) return l.error("analüüside loendit ei saa lugeda");
  l.reached();
  std::vector<core::store::Summary> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    core::store::Summary& e = out.emplace_back();
    e.ID = r->str(i, 0);
    e.Title = r->str(i, 1);
    e.Seeded = r->flag(i, 2);
    e.UpdatedAt.unix_seconds = r->num(i, 3);
    e.UpdatedAt.nanos = static_cast<std::int32_t>(r->num(i, 4));
    e.UpdatedAt.offset_seconds = static_cast<std::int32_t>(r->num(i, 5));
  }
  return out;
}

Result<std::uint64_t> PostgresStore::Version() {
  Lease l(*st_);
  auto r = l.exec("SELECT n FROM changes WHERE id = 1");
  if (!r || r->size() != 1) return l.error("andmebaasi ei saa lugeda");
  l.reached();
  return static_cast<std::uint64_t>(r->num(0, 0));
}

Result<std::int64_t> PostgresStore::Count() {
  Lease l(*st_);
  auto r = l.exec("SELECT count(*) FROM analyses");
  if (!r) return l.error("andmebaasi ei saa lugeda");
  l.reached();
  return r->num(0, 0);
}

Result<std::optional<std::string>> PostgresStore::CachedReply(std::string_view key) {
  Params p;
  p.text(key);
  if (p.bad) return std::optional<std::string>();
  Lease l(*st_);
  auto r = l.exec("SELECT body FROM model_replies WHERE key = $1", p);
  if (!r) return l.error("keelemudeli vahemälu ei saa lugeda");
  l.reached();
  if (r->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(r->str(0, 0));
}

Result<void> PostgresStore::KeepReply(std::string_view key, std::string_view model, std::string_view body) {
  Params p;
  p.text(key).text(model).text(body);
  if (p.bad) return Error{untextable("keelemudeli vastust ei saa vahemällu salvestada")};
  Lease l(*st_);
  auto r = l.exec("INSERT INTO model_replies(key, model, body, created_s) "
                  "VALUES($1, $2, $3, extract(epoch FROM now())::bigint) "
                  "ON CONFLICT (key) DO UPDATE SET model = excluded.model, body = excluded.body, "
                  "created_s = excluded.created_s",
                  p);
  if (!r) return l.error("keelemudeli vastust ei saa vahemällu salvestada");
  l.reached();
  return core::base::Ok();
}

Result<std::int64_t> PostgresStore::TakeCreation(std::string_view actor, double now, double per_minute,
                                                 double burst) {
  Params key;
  key.bytes(actor);
  std::int64_t wait = 0;
  Lease l(*st_);
  bool ok = l.transaction([&] {
    // One statement makes the row when it is missing and locks it, so that
    // two instances taking the first creation of one actor wait for each
    // other, and a prune in between cannot take the row away.
    auto r = l.exec("INSERT INTO creation_limits(actor) VALUES($1) ON CONFLICT (actor) DO UPDATE SET actor = "
                    "excluded.actor RETURNING tokens, at",
                    key);
    if (!r || r->size() != 1) return false;
    std::optional<Bucket> b;
    if (!r->null(0, 0)) b = Bucket{r->real(0, 0), r->real(0, 1)};
    wait = TakeToken(b, now, per_minute, burst);
    if (!b) return l.exec("DELETE FROM creation_limits WHERE actor = $1", key).has_value();
    Params row;
    row.bytes(actor).real(b->tokens).real(b->at);
    return l.exec("UPDATE creation_limits SET tokens = $2, at = $3 WHERE actor = $1", row).has_value();
  });
  if (!ok) return l.error("loomise piirangut ei saa kontrollida");
  if (per_minute > 0 && ++st_->limit_calls % kPruneEvery == 0) {
    // A full bucket is the same as none.
    Params p;
    p.real(now).real(per_minute / 60.0).real(burst);
    prune(l, "täitunud loomispiirangute",
          "DELETE FROM creation_limits WHERE tokens IS NOT NULL AND tokens + greatest(0, $1::float8 - at) * $2::float8 >= $3::float8",
          p);
  }
  l.reached();
  return wait;
}

Result<std::int64_t> PostgresStore::TakeWrite(std::string_view id, std::string_view actor, double now,
                                              double per_minute, double burst) {
  std::string k(id);
  k.push_back('\0');
  k.append(actor);
  Params key;
  key.bytes(k);
  std::int64_t wait = 0;
  Lease l(*st_);
  bool ok = l.transaction([&] {
    // As TakeCreation: one statement makes the row when missing and locks it.
    auto r = l.exec("INSERT INTO write_limits(key) VALUES($1) ON CONFLICT (key) DO UPDATE SET key = excluded.key "
                    "RETURNING tokens, at",
                    key);
    if (!r || r->size() != 1) return false;
    std::optional<Bucket> b;
    if (!r->null(0, 0)) b = Bucket{r->real(0, 0), r->real(0, 1)};
    wait = TakeToken(b, now, per_minute, burst);
    if (!b) return l.exec("DELETE FROM write_limits WHERE key = $1", key).has_value();
    Params row;
    row.bytes(k).real(b->tokens).real(b->at);
    return l.exec("UPDATE write_limits SET tokens = $2, at = $3 WHERE key = $1", row).has_value();
  });
  if (!ok) return l.error("muutmise piirangut ei saa kontrollida");
  if (per_minute > 0 && ++st_->write_calls % kPruneEvery == 0) {
    Params p;
    p.real(now).real(per_minute / 60.0).real(burst);
    l.exec("DELETE FROM write_limits WHERE tokens IS NOT NULL AND tokens + greatest(0, $1::float8 - at) * $2::float8 >= "
           "$3::float8",
           p);
  }
  l.reached();
  return wait;
}

Result<std::optional<Session>> PostgresStore::GetSession(std::string_view id, double now) {
  auto key = sessionKey(id);
  if (!key.ok()) return key.error();
  Params p;
  p.text(*key).real(now);
  Lease l(*st_);
  auto r = l.exec("SELECT csrf, signed_in, username, expires FROM sessions WHERE key = $1 AND expires > $2", p);
  if (!r) return l.error("seanssi ei saa lugeda");
  l.reached();
  if (r->size() == 0) return std::optional<Session>();
  return std::optional<Session>(Session{r->str(0, 0), r->flag(0, 1), r->str(0, 2), r->real(0, 3)});
}

Result<bool> PostgresStore::PutSession(std::string_view id, const Session& s, double now) {
  auto key = sessionKey(id);
  if (!key.ok()) return key.error();
  Params p;
  p.text(*key).text(s.Csrf).flag(s.SignedIn).text(s.User).real(s.Expires).real(now).num(static_cast<std::int64_t>(kMaxSessions));
  if (p.bad) return Error{untextable("seanssi ei saa salvestada")};
  Lease l(*st_);
  // A new row only while fewer than kMaxSessions unexpired ones are kept; a
  // kept one is never deleted to make room. Instances signing in at the same
  // moment may each take the last place.
  constexpr const char* kPut =
      "INSERT INTO sessions(key, csrf, signed_in, username, expires) "
      "SELECT $1::text, $2::text, $3::boolean, $4::text, $5::float8 "
      "WHERE EXISTS (SELECT 1 FROM sessions WHERE key = $1::text) "
      "OR (SELECT count(*) FROM sessions WHERE expires > $6::float8) < $7::bigint "
      "ON CONFLICT (key) DO UPDATE SET csrf = excluded.csrf, signed_in = excluded.signed_in, "
      "username = excluded.username, expires = excluded.expires RETURNING 1";
  auto r = l.exec(kPut, p);
  if (!r) return l.error("seanssi ei saa salvestada");
  const bool full = r->size() == 0;
  if (full || ++st_->session_calls % kPruneEvery == 0) {
    // The expired ones, now and then and whenever the table is full.
    Params t;
    t.real(now);
    if (full) {
      auto pruned = l.exec("DELETE FROM sessions WHERE expires <= $1", t);
      if (!pruned) return l.error("seanssi ei saa salvestada");
      r = l.exec(kPut, p);
      if (!r) return l.error("seanssi ei saa salvestada");
    } else {
      prune(l, "aegunud seansside", "DELETE FROM sessions WHERE expires <= $1", t);
    }
  }
  l.reached();
  return r->size() == 1;
}

Result<void> PostgresStore::DropSession(std::string_view id) {
  auto key = sessionKey(id);
  if (!key.ok()) return key.error();
  Params p;
  p.text(*key);
  Lease l(*st_);
  if (!l.exec("DELETE FROM sessions WHERE key = $1", p)) return l.error("seanssi ei saa kustutada");
  l.reached();
  return core::base::Ok();
}

Result<void> PostgresStore::Ping() {
  Lease l(*st_);
  if (!l.exec("SELECT 1")) return l.error("andmebaas ei vasta");
  l.reached();
  return core::base::Ok();
}

Result<Counts> PostgresStore::Tally() {
  Lease l(*st_);
  auto r = l.exec("SELECT (SELECT count(*) FROM analyses), (SELECT count(*) FROM versions), "
                  "(SELECT count(*) FROM model_replies)");
  if (!r) return l.error("andmebaasi ei saa lugeda");
  l.reached();
  return Counts{r->num(0, 0), r->num(0, 1), r->num(0, 2)};
}

Result<std::vector<std::string>> PostgresStore::IDs() {
  Lease l(*st_);
  auto r = l.exec("SELECT id FROM analyses ORDER BY id");
  if (!r) return l.error("analüüside loendit ei saa lugeda");
  l.reached();
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->str(i, 0));
  return out;
}

Result<std::optional<Record>> PostgresStore::Export(std::string_view id) {
  Params p;
  p.text(id);
  if (p.bad) return std::optional<Record>();
  Lease l(*st_);
  Record rec;
  rec.id = std::string(id);
  bool found = false;
  // One transaction, so that the owner and the states belong together.
  bool ok = l.transaction([&] {
    auto owner = l.exec("SELECT owner FROM analyses WHERE id = $1", p);
    if (!owner) return false;
    if (owner->size() == 0) return true;
    found = true;
    rec.owner = owner->str(0, 0);
    auto r = l.exec("SELECT number, at_s, at_ns, at_off, actor, change, doc FROM versions WHERE analysis = $1 "
                    "ORDER BY number",
                    p);
    if (!r) return false;
    for (int i = 0; i < r->size(); ++i) rec.states.emplace_back(versionAt(*r, i, 0), r->bytes(i, 6));
    return true;
  });
  if (!ok) return l.error("analüüsi ei saa lugeda");
  l.reached();
  if (!found) return std::optional<Record>();
  if (auto unpacked = UnpackAll(rec); !unpacked.ok()) return unpacked.error();
  return std::optional<Record>(std::move(rec));
}

Result<void> PostgresStore::Import(const Record& r) {
  auto last = LastState(r);
  if (!last.ok()) return last.error();
  Params row;
  row.text(r.id).text(r.owner).text(last->Title).flag(last->Seeded).num(last->UpdatedAt.unix_seconds)
      .num(last->UpdatedAt.nanos).num(last->UpdatedAt.offset_seconds).text(r.states.back().second)
      .num(r.states.back().first.Number);
  std::vector<Params> states;
  std::unordered_map<std::int64_t, const std::string*> docs;
  for (const auto& [v, doc] : r.states) docs[v.Number] = &doc;
  for (const auto& [v, doc] : r.states) {
    // Each packed against its key state among r's states, as Update would.
    auto packed = PackNext(doc, v.Number, [&](std::int64_t n) -> Result<std::optional<std::string>> {
      auto it = docs.find(n);
      if (it == docs.end()) return std::optional<std::string>();
      return std::optional<std::string>(*it->second);
    });
    if (!packed.ok()) return Error{"analüüsi „" + r.id + "“ ei saa salvestada: " + packed.error().message};
    Params& s = states.emplace_back();
    s.text(r.id).num(v.Number).num(v.At.unix_seconds).num(v.At.nanos).num(v.At.offset_seconds).text(v.Actor)
        .text(v.Change).bytes(*packed);
    if (s.bad || !textable(doc)) row.bad = true;
  }
  if (row.bad) return Error{untextable("analüüsi „" + r.id + "“ ei saa salvestada")};
  Params key;
  key.text(r.id);
  Lease l(*st_);
  bool ok = l.transaction([&] {
    if (!l.exec("INSERT INTO analyses(id, owner, title, seeded, updated_s, updated_ns, updated_off, doc, version) "
                "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, "
                "title = excluded.title, seeded = excluded.seeded, updated_s = excluded.updated_s, "
                "updated_ns = excluded.updated_ns, updated_off = excluded.updated_off, doc = excluded.doc, "
                "version = excluded.version",
                row) ||
        !l.exec("DELETE FROM versions WHERE analysis = $1", key)) {
      return false;
    }
    for (const auto& s : states) {
      if (!l.exec("INSERT INTO versions(analysis, number, at_s, at_ns, at_off, actor, change, doc) "
                  "VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                  s)) {
        return false;
      }
    }
    return l.exec(kBump).has_value();
  });
  if (!ok) return l.error("analüüsi „" + r.id + "“ ei saa salvestada");
  l.reached();
  return core::base::Ok();
}

Result<std::vector<KeptReply>> PostgresStore::Replies() {
  Lease l(*st_);
  auto r = l.exec("SELECT key, model, body FROM model_replies ORDER BY key");
  if (!r) return l.error("keelemudeli vahemälu ei saa lugeda");
  l.reached();
  std::vector<KeptReply> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(KeptReply{r->str(i, 0), r->str(i, 1), r->str(i, 2)});
  return out;
}

}  // namespace server
