// The store in a PostgreSQL database, shared by several service instances.
//
// Every call borrows one connection of a small pool for its statements (each
// with bound parameters, each write one transaction) and gives it back. The
// change counter, the creation limits and the sessions live in the database,
// so that every instance sees the writes and limits of every other. A lost
// connection is made anew on its next use; no call waits longer than the
// pool's wait, the connect timeout and the statement deadline together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/store.h"

namespace server {

// The schema's number in the table kaalukoda_schema: 1 holds the analyses,
// their states, the reply cache, the change counter, the creation limits and
// the sessions.
// 2 (sessions) keeps only signed-in sessions and the form tokens' key.
// 3 (editors) adds each analysis's editors.
// 4 (packing) keeps states packed (bytes) and adds the write limits and the
// removals under way.
inline constexpr int kPostgresSchema = 4;

// How a PostgreSQL store connects.
struct PostgresOptions {
  int pool_size = 8;              // connections at most
  int pool_wait_ms = 3000;        // how long a call waits for a free connection
  int connect_timeout_s = 5;      // libpq's connect_timeout (unless the URL sets it)
  int statement_timeout_ms = 10000;  // the server's statement_timeout; the call gives up 5 s later
};

class PostgresStore;

// Opens the PostgreSQL database that url names ("postgresql://…"; TLS as its
// sslmode says, the password from the URL, PGPASSFILE or PGPASSWORD) and
// brings its schema up to date in one transaction under an advisory lock, so
// that instances starting together do not race. A database of a newer schema
// is refused, changing nothing. Fails with an Estonian message that shows
// the URL without its password.
[[nodiscard]] core::base::Result<std::unique_ptr<PostgresStore>> OpenPostgres(const std::string& url,
                                                                const PostgresOptions& options = {});

class PostgresStore final : public Store {
 public:
  struct State;  // the pool, the kept documents and the counters (postgres.cc)
  ~PostgresStore() override;

  std::string Name() const override;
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
  std::string FormKey() const override;
  [[nodiscard]] core::base::Result<void> Ping() override;
  bool Unreachable() const override;
  PoolUse Pool() const override;
  [[nodiscard]] core::base::Result<Counts> Tally() override;
  [[nodiscard]] core::base::Result<std::vector<std::string>> IDs() override;
  [[nodiscard]] core::base::Result<std::optional<Record>> Export(std::string_view id) override;
  [[nodiscard]] core::base::Result<void> Import(const Record& r) override;
  [[nodiscard]] core::base::Result<std::vector<KeptReply>> Replies() override;

  // Where the store writes its warnings (empty: standard error).
  void SetLog(std::function<void(std::string_view)> log);
  // The URL's password in every spelling that is kept out of every message.
  std::vector<std::string> Secrets() const;

 private:
  PostgresStore();
  friend core::base::Result<std::unique_ptr<PostgresStore>> OpenPostgres(const std::string& url,
                                                                         const PostgresOptions& options);
  friend core::base::Result<std::int64_t> FinishRemovals(PostgresStore& st);
  std::unique_ptr<State> st_;
};

// Finishes every removal under way (see Store::Remove), its states in
// batches of short transactions. How many it finished, or the database's error.
[[nodiscard]] core::base::Result<std::int64_t> FinishRemovals(PostgresStore& st);

// url without its password: "user:secret@" becomes "user@" and a
// "password=" query parameter is left out.
std::string RedactURL(const std::string& url);



}  // namespace server
