// The service's counters for /metrics in the Prometheus text exposition
// format (version 0.0.4): requests by route template (server/routes/routes.h), method and status, the
// request-latency histogram by route, the requests under way, the language
// model's calls and fallbacks and the store's connection pool.
//
//   server::Metrics m;
//   m.Began();
//   m.Record(server::RouteOf("/v1/analyses/a-1"), "GET", 200, 0.0004);
//   std::string text = server::Exposition(m, {}, store->Pool(), store->Unreachable());
//
// Every counter is a relaxed atomic in a table fixed at start, so that
// recording a request takes no lock and the label sets stay bounded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/routes/routes.h"
#include "server/store/store.h"

namespace server {

// The media type of the exposition.
inline constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The methods counted by name; any other is counted as "OTHER".
inline constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                             "PATCH",  "DELETE",  "OPTIONS", "OTHER"};

// The upper bounds (seconds) of the latency histogram's buckets, +Inf after the last.
inline constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  10,    60};

// The language-model step's counts as /metrics shows them: calls made (each
// prompt of a creation, from the reply cache or from the model service),
// those answered from the cache, and fallbacks to the rules by reason (a
// bounded set of short names).
struct ModelCounts {
  std::uint64_t calls = 0, cached = 0;
  std::vector<std::pair<std::string_view, std::uint64_t>> fallbacks;
};

struct Metrics {
  Metrics();

  // A request has been read whole and is being answered.
  void Began() { in_flight.fetch_add(1, std::memory_order_relaxed); }
  // Its reply has been sent (or the connection lost).
  void Ended() { in_flight.fetch_sub(1, std::memory_order_relaxed); }

  // Counts one reply: its route (an index in kRoutes), its method as
  // received, its status (100–599; others counted as 599) and the seconds
  // from the first byte of the request to the end of the reply.
  void Record(size_t route, std::string_view method, int status, double seconds);

  // Counts of requests: [route][method][status − 100].
  std::unique_ptr<std::atomic<std::uint64_t>[]> requests;
  // The latency histogram by route: per bucket (not cumulative), then the
  // sum in microseconds.
  std::unique_ptr<std::atomic<std::uint64_t>[]> latency;
  std::atomic<std::int64_t> in_flight{0};
  // Access-log lines left out because the log's queue was full (the log's
  // reader too slow); the listener never waits for the log.
  std::atomic<std::uint64_t> log_dropped{0};
};

// The exposition of m, the model's counts (nothing without a model) and the
// store's pool use and reachability: # HELP and # TYPE lines, then one line
// per series; series never counted are left out, except that every route's
// histogram appears once it has a request.
std::string Exposition(const Metrics& m, const ModelCounts* model, const PoolUse& pool, bool unreachable);

}  // namespace server
