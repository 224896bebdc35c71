// The analysis service: the three requests of the service's HTTP interface
// (list, fetch one, create one) over the store and the rule-based builder,
// with its limits, its bearer-token check and its access log.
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
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "server/options.h"
#include "server/population.h"
#include "server/store.h"

namespace server {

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

// A message digest of data, or nothing when it cannot be computed.
using Digest = std::optional<std::string> (*)(std::string_view data);

// The SHA-256 digest of data (32 bytes), or nothing when OpenSSL cannot compute it.
std::optional<std::string> Sha256(std::string_view data);

// True when header is the scheme "Bearer" in any case, one space and exactly
// token; the time taken does not depend on where the two differ. False
// whenever digest fails.
bool TokenMatches(std::string_view header, std::string_view token, Digest digest = Sha256);

// ---------------------------------------------------------------------------
// Limits

// Longest accepted X-Zq-Actor value, in bytes.
inline constexpr size_t kMaxActorBytes = 200;

// Creations per actor: a token bucket of `burst` creations refilled at
// `per_minute`, for at most `max_actors` actors (the least recently seen one
// is forgotten first). Safe from any thread.
struct Limiter {
  double per_minute = 30;
  double burst = 30;
  size_t max_actors = 10000;
  std::mutex mu;
  struct Bucket {
    double tokens = 0;
    double at = 0;
    std::list<const std::string*>::iterator place;  // in order
  };
  std::unordered_map<std::string, Bucket> buckets;
  std::list<const std::string*> order;  // the keys of buckets, least recently seen first

  // Takes one creation for actor at now (seconds on a steady clock): 0 when
  // allowed, otherwise the whole seconds until the next one is (at least 1).
  // A refused actor without a bucket gets none. Each call also forgets up to
  // two of the least recently seen actors whose bucket has refilled.
  std::int64_t Take(const std::string& actor, double now);
};

// ---------------------------------------------------------------------------
// The service

struct Service {
  std::unique_ptr<Store> store;
  PopulationTable population = SamplePopulation();
  std::string token;  // empty: no token required
  Digest digest = Sha256;  // what TokenMatches compares the token with
  Limiter limiter;
  int max_pending = 16;
  std::atomic<int> pending{0};
  // The clock and the id source; the defaults read the system clock and the
  // system's random source.
  std::function<core::base::Time()> now;
  std::function<std::string()> new_id;
  std::function<double()> steady_seconds;
  // Builds the analysis of a checked idea; empty: the rule-based Build over
  // population. The language-model step goes here.
  std::function<core::analysis::Analysis(std::string_view idea, std::string id, core::base::Time now)> build;
  // The last list reply for every owner, and the store version it was made at.
  std::mutex list_mu;
  std::uint64_t list_version = 0;
  std::shared_ptr<const std::string> list_body;
};

// A service over store with the default clock, ids and limits of options.
std::unique_ptr<Service> NewService(std::unique_ptr<Store> store, const Options& options);

// Answers one request:
//   GET  /v1/analyses?owner=…   200, the list entries newest first ("[]" for none)
//   GET  /v1/analyses/{id}      200 and the document, or 404
//   POST /v1/analyses {"idea"}  201 and the new analysis, stored before the reply
// and problem replies otherwise: 400 (unreadable body or idea), 401 (token),
// 404, 405, 429 (with Retry-After), 503 (too many creations under way), 500.
Reply Handle(Service& s, const Request& r);

}  // namespace server
