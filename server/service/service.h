// The analysis service: the requests of the service's HTTP interface (list,
// fetch, create, answer, edit, restore, delete, the saved states) over the
// store and the rule-based builder, with its limits, its bearer-token check,
// its Host, Origin and Content-Type checks and its access log.
//
// Handle is the whole request logic without sockets, so that tests and the
// fuzzer can drive it; Serve (listener.h) puts it on an HTTP/1.1 listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/system.h"
#include "core/base/time.h"
#include "server/api/problem.h"
#include "server/config/options.h"
#include "server/rules/population.h"
#include "server/store/store.h"
#include "server/users/users.h"

namespace server {

namespace web {
struct State;
}
// The counters of /metrics and the language model's counts (server/ops/metrics.h).
struct Metrics;
struct ModelCounts;

// Largest accepted request body.
inline constexpr size_t kMaxBody = 64 * 1024;

// ---------------------------------------------------------------------------
// Requests and replies

// One request as the handler sees it.
struct Request {
  std::string method;         // "GET", "POST", …
  std::string path;           // percent-decoded path, without the query
  std::string owner;          // the decoded "owner" query value
  std::string actor;          // the "X-Zq-Actor" header
  std::string authorization;  // the "Authorization" header
  std::string remote;         // the client's address
  std::string body;
  std::string query;          // the raw query after "?", without it (form pages read more than owner)
  std::string content_type;   // the "Content-Type" header
  std::string origin;         // the "Origin" header, empty when absent
  std::string host;           // the "Host" header
  std::string if_match;       // the "If-Match" header
  std::string cookie;         // the "Cookie" header
};

// A failed store call in the service's terms: while the database cannot be
// reached (Store::Unreachable) unavailable with an Estonian detail saying so
// and a wait of 5 seconds, otherwise internal with e's message. Every failed
// store call of the operations is answered through this.
[[nodiscard]] core::base::Error StoreError(const Store& store, const core::base::Error& e);

// A failed write of the store (Update, Remove) in the service's terms: invalid,
// not found and changed meanwhile as they are, anything else StoreError.
[[nodiscard]] core::base::Error WriteError(const Store& store, const core::base::Error& e);

// A message digest of data, or nothing when it cannot be computed; the
// SHA-256 digest (32 bytes) of core::base.
using core::base::Digest;
using core::base::Sha256;

// True when header is the scheme "Bearer" in any case, one space and exactly
// token; the time taken does not depend on where the two differ. False
// whenever digest fails.
bool TokenMatches(std::string_view header, std::string_view token, Digest digest = core::base::Sha256);

// Fills bytes from a random source; false when it cannot.
using RandomSource = bool (*)(std::span<unsigned char> bytes);

// The system's random source (getrandom), as core::base has it.
using core::base::SystemRandom;

// A new analysis ID: "a-" and 32 lower-case hex digits of 16 bytes from
// random; nothing when random fails.
std::optional<std::string> NewAnalysisID(RandomSource random = SystemRandom);

// Why a creation failed when no ID could be made for it.
inline constexpr std::string_view kNoAnalysisID =
    "Analüüsile ei saanud tunnust luua: süsteemi juhuslike arvude allikas ei vastanud.";

// ---------------------------------------------------------------------------
// Limits

// Longest accepted X-Zq-Actor value, in bytes.
inline constexpr size_t kMaxActorBytes = 200;

// Failed bearer-token checks one client address may make in a minute (20 at
// once, refilled at 20 a minute); over that every request of that address
// that needs the token gets 429 until one is refilled. Counted apart from the
// workspace's sign-in attempts.
inline constexpr double kBearerFailuresPerMinute = 20;

// Without users, the creations of one client address, whatever actors it
// names, are limited to this many times one actor's.
inline constexpr double kActorsPerAddress = 4;

// The shortest shared token (KAALUKODA_SERVER_TOKEN) the service starts with, in characters.
inline constexpr size_t kMinTokenChars = 32;

// ---------------------------------------------------------------------------
// The service

// The last list reply for every owner, and the store version it was made at.
// Safe from any thread.
class ListCache {
 public:
  // The body kept for version; null when none is kept for it.
  std::shared_ptr<const std::string> At(std::uint64_t version) const EXCLUDES(mu_) {
    core::base::MutexLock lock(mu_);
    return body_ && version_ == version ? body_ : nullptr;
  }
  // Keeps body as the list at version.
  void Keep(std::uint64_t version, std::string body) EXCLUDES(mu_) {
    auto kept = std::make_shared<const std::string>(std::move(body));
    core::base::MutexLock lock(mu_);
    version_ = version;
    body_ = std::move(kept);
  }

 private:
  mutable core::base::Mutex mu_;
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> body_ GUARDED_BY(mu_);
};

struct Service {
  std::unique_ptr<Store> store;
  PopulationTable population = SamplePopulation();
  std::string token;  // empty: no token required
  // With a users file (--users): every /v1 request carries a user's token and
  // acts as that user; the workspace signs in users. token is empty then.
  std::shared_ptr<UserList> users;
  Digest digest = core::base::Sha256;  // what TokenMatches compares the token with
  // The failed bearer checks by client address (see CheckBearer).
  mutable Limiter bearer_failures;
  // Creations per user with users, else per client address and actor
  // together and per address (kActorsPerAddress times as many; an
  // X-Zq-Actor is the client's own claim): token buckets of create_burst
  // refilled at create_per_minute, counted by the store.
  double create_per_minute = 30, create_burst = 30;
  // Answers, edits and restores per analysis and actor: a token bucket of
  // write_burst refilled at write_per_minute, counted by the store.
  double write_per_minute = 60, write_burst = 60;
  int max_pending = 16;
  std::atomic<int> pending{0};
  // The clock and the id source; the defaults read the system clock and the
  // system's random source (NewAnalysisID; an empty ID fails the creation).
  std::function<core::base::Time()> now;
  std::function<std::string()> new_id;
  std::function<double()> steady_seconds;
  // The Host values that name this service ("127.0.0.1:8787",
  // "localhost:8787", one per --allowed-host name), in lower case; its own
  // origins are "http://" and one of them. Serve sets them again once the
  // port is known.
  std::vector<std::string> hosts;
  // The origins of this service's own pages: "http://" and each of hosts
  // from the listening address, localhost and --allowed-host, and each
  // --public-url as given.
  std::vector<std::string> origins;
  // The reverse proxies whose X-Forwarded-For names the client (--trusted-proxy).
  std::vector<std::string> trusted_proxies;
  // Builds the analysis of a checked idea; empty: the rule-based Build over
  // population. The language-model step goes here.
  std::function<core::analysis::Analysis(std::string_view idea, std::string id, core::base::Time now)> build;
  ListCache list_cache;
  // The web workspace (server/web, set by web::Install): the handler of every
  // path outside /v1 (without one such paths are 404) and its sessions.
  Reply (*web)(Service&, const Request&) = nullptr;
  std::shared_ptr<web::State> web_state;
  // The counters of /metrics, and the language-model step's counts for it
  // (empty without a model). With metrics_apart (--metrics-listen) /metrics is
  // answered only on the metrics listener (HandleMetrics); Handle gives 404.
  // Serve makes the counters when none are set; until then /metrics shows none counted.
  std::shared_ptr<Metrics> metrics;
  std::function<ModelCounts()> model_counts;
  bool metrics_apart = false;
};

// A header value without the spaces and tabs around it; ASCII letters in lower case.
std::string_view HeaderTrim(std::string_view v);
std::string HeaderLower(std::string_view v);

// Whether the request comes to this service under one of its own names and
// from its own pages: a refusal otherwise (400 without Host, 421, 403). A page
// of another site can make the browser send requests here (and a name that it
// controls can be made to point here), but then either Host or Origin is not
// one of the service's.
std::optional<Reply> CheckSite(const Service& s, const Request& r);

// t as Unix seconds with their fraction (the clock of limits and sessions).
double Seconds(const core::base::Time& t);

// The Host values of a service listening on options.host at port (see Service::hosts).
std::vector<std::string> OwnHosts(const Options& options, int port);

// The client's address: peer's, or when peer is one of trusted (a reverse
// proxy), the right-most address in forwarded (the X-Forwarded-For values
// joined by ",") that is not itself a trusted proxy. peer when forwarded
// names none, or its candidate is not an IP address.
std::string ClientAddress(std::string_view peer, std::string_view forwarded, const std::vector<std::string>& trusted);

// The origins of a service listening on options.host at port (see Service::origins).
std::vector<std::string> OwnOrigins(const Options& options, int port);

// Nothing when r carries what the service demands of the JSON API and of
// /metrics: the bearer token when the service has one, with users a current
// user's (whose name then goes into *user). Otherwise 401; or 429 with
// Retry-After, whatever r carries, while r's address has failed more than
// kBearerFailuresPerMinute checks within a minute. A request that carries an
// Authorization header and fails counts as one failure of its address. The
// one decision of the token: every path that checks it comes here.
std::optional<Reply> CheckBearer(const Service& s, const Request& r, std::string* user = nullptr);

// True when CheckBearer lets r through (a failure counts as there).
bool Authorized(const Service& s, const Request& r);

// The refusal of every token while the users file cannot be read: 503 with
// kUsersUnreadable and Retry-After: 1.
Reply UsersUnreadable();

// Nothing when r may use the JSON API (its Host and Origin name this service
// and CheckBearer lets it through); otherwise the refusal: 400, 421, 403, 503
// (UsersUnreadable), 401 or 429.
std::optional<Reply> Admit(const Service& s, const Request& r);

// A service over store with the default clock, ids and limits of options.
std::unique_ptr<Service> NewService(std::unique_ptr<Store> store, const Options& options);

// What a creation made: the stored document and the record.
struct Created {
  std::string document;
  core::analysis::Analysis analysis;
};

// Creates and stores the analysis of idea for actor (the X-Zq-Actor value or
// the signed-in user, empty for none), limited per user with users and per
// client address remote and actor together (and per address) otherwise, the one
// path of the JSON API and of the workspace's idea form: the idea checked
// with CheckIdea, the actor's length and characters, the creations under way
// and the actor's limit, then the builder and the store. Refusals: invalid (the idea, the
// actor), busy (too many under way, a wait of 1 second; the database out of
// reach, StoreError's detail and wait), over the limit (with the wait),
// internal.
[[nodiscard]] core::base::Result<Created> Create(Service& s, std::string_view idea, std::string_view actor, std::string_view remote);


}  // namespace server
