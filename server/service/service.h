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
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/system.h"
#include "core/base/time.h"
#include "server/ops/metrics.h"
#include "server/config/options.h"
#include "server/rules/population.h"
#include "server/store/store.h"
#include "server/users/users.h"

namespace server {

namespace web {
struct State;
}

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

struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string actor;  // whom the request acted as, for the access log; empty when unknown
};

// The body of an error reply (content type application/problem+json).
struct Problem {
  std::int64_t Status = 0;
  std::string Title, Detail;
};

constexpr auto JsonFields(const Problem*) {
  namespace json = core::base::json;
  return std::tuple{json::F("status", &Problem::Status), json::F("title", &Problem::Title),
                    json::F("detail", &Problem::Detail)};
}

// An error reply with the Estonian title of the status and the given detail.
Reply ProblemReply(int status, std::string_view detail);

// The reply to a store call that failed with message: while the database
// cannot be reached (Store::Unreachable) 503 with an Estonian detail saying so
// and Retry-After: 5, otherwise 500 with message. Every failed store call of
// the API and the workspace is answered through this.
struct StoreFailure {
  int status = 500;
  std::string title, detail;
  std::int64_t retry_after = 0;  // seconds; 0: no Retry-After
};
StoreFailure StoreFailed(const Store& store, std::string_view message);

// StoreFailed as a problem reply.
Reply StoreProblem(const Store& store, std::string_view message);

// A message digest of data, or nothing when it cannot be computed.
using Digest = std::optional<std::string> (*)(std::string_view data);

// The SHA-256 digest of data (32 bytes), or nothing when OpenSSL cannot compute it.
std::optional<std::string> Sha256(std::string_view data);

// True when header is the scheme "Bearer" in any case, one space and exactly
// token; the time taken does not depend on where the two differ. False
// whenever digest fails.
bool TokenMatches(std::string_view header, std::string_view token, Digest digest = Sha256);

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

struct Service {
  std::unique_ptr<Store> store;
  PopulationTable population = SamplePopulation();
  std::string token;  // empty: no token required
  // With a users file (--users): every /v1 request carries a user's token and
  // acts as that user; the workspace signs in users. token is empty then.
  std::shared_ptr<UserList> users;
  Digest digest = Sha256;  // what TokenMatches compares the token with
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
  // The last list reply for every owner, and the store version it was made at.
  std::mutex list_mu;
  std::uint64_t list_version = 0;
  std::shared_ptr<const std::string> list_body;
  // The web workspace (server/web, set by web::Install): the handler of every
  // path outside /v1 (without one such paths are 404) and its sessions.
  Reply (*web)(Service&, const Request&) = nullptr;
  std::shared_ptr<web::State> web_state;
  // The counters of /metrics, and the language-model step's counts for it
  // (empty without a model). With metrics_apart (--metrics-listen) /metrics is
  // answered only on the metrics listener (HandleMetrics); Handle gives 404.
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::function<ModelCounts()> model_counts;
  bool metrics_apart = false;
};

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

// What a creation did: 201 with the stored document and the record, or an
// HTTP status (400, 429, 503, 500) with the Estonian detail, and for 429 and
// 503 the seconds to wait.
struct Created {
  int status = 201;
  std::string detail;
  std::string document;
  core::analysis::Analysis analysis;
  std::int64_t retry_after = 0;
};

// Creates and stores the analysis of idea for actor (the X-Zq-Actor value or
// the signed-in user, empty for none), limited per user with users and per
// client address remote and actor together (and per address) otherwise, the one
// path of the JSON API and of the workspace's idea form: the idea checked
// with CheckIdea, the actor's length and characters, the creations under way
// and the actor's limit, then the builder and the store.
Created Create(Service& s, std::string_view idea, std::string_view actor, std::string_view remote);

// Answers one request:
//   GET    /v1/analyses?owner=…               200, the list entries newest first ("[]" for none)
//   GET    /v1/analyses/{id}                  200, the document and ETag "N" (N: its current state), or 404
//   POST   /v1/analyses {"idea"}              201 and the new analysis (state 1), stored before the reply
//   POST   /v1/analyses/{id}/answers {"question_id","answer"}   200, the new state
//   PATCH  /v1/analyses/{id} {inputs}         200, the new state (see ParsePatch)
//   PATCH  /v1/analyses/{id} {"editors": […]}  200, {"owner", "editors"}: the editors replaced (users
//                                              only; by the owner or an administrator; no new state)
//   POST   /v1/analyses/{id}/restore {"version"}                200, the new state
//   DELETE /v1/analyses/{id}                  204
//   GET    /v1/analyses/{id}/versions         200, the saved states newest first
//   GET    /v1/analyses/{id}/versions/{n}     200, the document of state n
//   GET    /healthz, /readyz, /metrics        see server/ops/operations.h
// Writes take If-Match: "N" (412 when the current state is another) and reply
// with the new ETag. Problem replies otherwise: 400 (unreadable body, idea or
// input; no Host), 401 (token; with users, no current user's token: the
// request's actor is the user then, whatever X-Zq-Actor says), 403 (another site's Origin; with
// users, a write the owner rule of server/users/owners.h refuses), 404, 405, 415
// (a body that is not application/json), 421 (a Host that does not name the
// service), 429 (with Retry-After), 503 (too many creations under way; the
// database out of reach; with users, the users file unreadable; with Retry-After), 500.
// No CORS headers are ever sent.
Reply Handle(Service& s, const Request& r);

}  // namespace server
