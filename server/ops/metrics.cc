/*
 * Records each answered request in flat tables of relaxed atomics and renders them, with the model
 * step's counts and the store pool's state, as Prometheus text. Record turns a route, method and
 * status into one index of requests, and a duration into one bucket of that route's latency slots
 * plus a microsecond sum. Exposition reads the same tables with relaxed loads and writes each
 * family's HELP and TYPE lines, then its series. Request series with a zero count are skipped, and
 * so are routes whose histogram is empty.
 */
#include "server/ops/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace server {
namespace {

// Status 100 is index 0 and 599 is index 499; any status outside that range is stored in index
// 499, so it shows as 599.
constexpr size_t kStatuses = 500;  // 100–599
// There is one bucket more than there are bounds, for +Inf: 14 bounds give 15 buckets.
constexpr size_t kBuckets = kLatencyBounds.size() + 1;
// Each route owns 16 consecutive slots: 15 buckets, then the sum at index kBuckets.
constexpr size_t kLatencySlots = kBuckets + 1;  // the buckets, then the sum in microseconds

// The loop stops before the last entry, "OTHER", so any name not listed lands in the last index.
// The match is exact, so "get" is counted as OTHER.
size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i)
    if (kMethods[i] == method) return i;
  return kMethods.size() - 1;
}

// The last route entry is the catch-all, and Record clamps any larger route index to it.
size_t other() { return kRoutes.size() - 1; }

// 24 chars hold any 64-bit integer: at most 20 digits plus a sign.
void append(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Fixed notation prints the bounds as 0.0005 rather than 5e-04. It is used here only for bounds
// and for sums in seconds, which fit the 64-char buffer.
void append(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, end);
}

// Each family gets one "# HELP name text" line and one "# TYPE name type" line before its series.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A gauge is a single unlabelled series under its own header.
void gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t v) {
  header(out, name, "gauge", help);
  out += name;
  out += ' ';
  append(out, v);
  out += '\n';
}

}  // namespace

// Both tables are sized once and never grow: routes × 8 methods × 500 statuses, and routes × 16
// latency slots. make_unique of an array value-initialises, so every counter starts at zero.
Metrics::Metrics()
    : requests(std::make_unique<std::atomic<std::uint64_t>[]>(kRoutes.size() * kMethods.size() * kStatuses)),
      latency(std::make_unique<std::atomic<std::uint64_t>[]>(kRoutes.size() * kLatencySlots)) {}

void Metrics::Record(size_t route, std::string_view method, int status, double seconds) {
  route = std::min(route, other());
  // Status 404 maps to index 304, and status 42 maps to index 499.
  const size_t s = status >= 100 && status <= 599 ? static_cast<size_t>(status - 100) : kStatuses - 1;
  requests[(route * kMethods.size() + methodIndex(method)) * kStatuses + s].fetch_add(1, std::memory_order_relaxed);
  // Written as a negated comparison, this also catches NaN, which fails every comparison; negative
  // and NaN durations count as 0.
  if (!(seconds >= 0)) seconds = 0;
  // lower_bound finds the first bound that is ≥ seconds, so a value equal to a bound falls in that
  // bound's bucket, as le requires. 0.001 gives index 1, and 61 s passes every bound to index 14
  // (+Inf).
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) - kLatencyBounds.begin());
  std::atomic<std::uint64_t>* h = &latency[route * kLatencySlots];
  h[bucket].fetch_add(1, std::memory_order_relaxed);
  // The cap of 1e15 µs per request keeps the rounded value inside uint64_t. llround rounds to the
  // nearest microsecond.
  const double micros = std::min(seconds * 1e6, 1e15);
  h[kBuckets].fetch_add(static_cast<std::uint64_t>(std::llround(micros)), std::memory_order_relaxed);
}

namespace {

// Answered requests by route template, method and status.
void appendRequests(std::string& out, const Metrics& m) {
  header(out, "kaalukoda_http_requests_total", "counter",
         "Vastatud päringud marsruudi malli, meetodi ja olekukoodi järgi.");
  for (size_t r = 0; r < kRoutes.size(); ++r) {
    for (size_t me = 0; me < kMethods.size(); ++me) {
      const std::atomic<std::uint64_t>* row = &m.requests[(r * kMethods.size() + me) * kStatuses];
      // Only non-zero cells are printed, so a status that was never seen adds no line.
      for (size_t s = 0; s < kStatuses; ++s) {
        const std::uint64_t n = row[s].load(std::memory_order_relaxed);
        if (n == 0) continue;
        out += "kaalukoda_http_requests_total{route=\"";
        out += kRoutes[r];
        out += "\",method=\"";
        out += kMethods[me];
        out += "\",status=\"";
        // The label is rebuilt from the index, so stored index 499 prints as 599.
        append(out, static_cast<std::uint64_t>(s + 100));
        out += "\"} ";
        append(out, n);
        out += '\n';
      }
    }
  }
}

// The latency histogram of each route template that has answered.
void appendDurations(std::string& out, const Metrics& m) {
  header(out, "kaalukoda_http_request_duration_seconds", "histogram",
         "Päringu kestus sekundites päringu esimesest baidist vastuse lõpuni, marsruudi malli järgi.");
  for (size_t r = 0; r < kRoutes.size(); ++r) {
    const std::atomic<std::uint64_t>* h = &m.latency[r * kLatencySlots];
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    // The buckets' total is also the _count line; a route with no request is skipped whole.
    for (size_t b = 0; b < kBuckets; ++b) total += counts[b] = h[b].load(std::memory_order_relaxed);
    if (total == 0) continue;
    const std::string label = "{route=\"" + std::string(kRoutes[r]) + "\"";
    // Buckets are stored per bucket but shown as running totals, as Prometheus expects: stored
    // counts 2, 0, 3 become 2, 2, 5.
    std::uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      cumulative += counts[b];
      out += "kaalukoda_http_request_duration_seconds_bucket";
      out += label;
      out += ",le=\"";
      if (b < kLatencyBounds.size()) {
        append(out, kLatencyBounds[b]);
      } else {
        out += "+Inf";
      }
      out += "\"} ";
      append(out, cumulative);
      out += '\n';
    }
    out += "kaalukoda_http_request_duration_seconds_sum";
    out += label;
    out += "} ";
    // The sum is stored in microseconds and printed in seconds.
    append(out, static_cast<double>(h[kBuckets].load(std::memory_order_relaxed)) / 1e6);
    out += "\nkaalukoda_http_request_duration_seconds_count";
    out += label;
    out += "} ";
    append(out, total);
    out += '\n';
  }
}

// The language-model step's calls, cache hits and fallbacks by reason.
void appendModel(std::string& out, const ModelCounts& model) {
  header(out, "kaalukoda_model_calls_total", "counter",
         "Keelemudeli päringud (iga analüüsi iga viip), vahemälust vastatud kaasa arvatud.");
  out += "kaalukoda_model_calls_total ";
  append(out, model.calls);
  // out += '\n' returns out, so the newline ends the previous value before the next header is
  // written.
  header(out += '\n', "kaalukoda_model_cache_hits_total", "counter", "Keelemudeli päringud, millele vastati vahemälust.");
  out += "kaalukoda_model_cache_hits_total ";
  append(out, model.cached);
  header(out += '\n', "kaalukoda_model_fallbacks_total", "counter",
         "Keelemudeli osad, mis koostati reeglite järgi, põhjuse järgi.");
  // Every reason that Counts supplies is printed, zeros included, so each fallback series exists
  // from the first scrape.
  for (const auto& [reason, n] : model.fallbacks) {
    out += "kaalukoda_model_fallbacks_total{reason=\"";
    out += reason;
    out += "\"} ";
    append(out, n);
    out += '\n';
  }
}

}  // namespace

// The sections go in this order: requests, latency, in-flight, dropped log lines, model (only when
// one is given), then the pool.
std::string Exposition(const Metrics& m, const ModelCounts* model, const PoolUse& pool, bool unreachable) {
  std::string out;
  out.reserve(8192);
  appendRequests(out, m);
  appendDurations(out, m);
  gauge(out, "kaalukoda_http_requests_in_flight", "Praegu pooleliolevad päringud.",
        std::max<std::int64_t>(0, m.in_flight.load(std::memory_order_relaxed)));
  header(out, "kaalukoda_access_log_dropped_total", "counter",
         "Pöördumislogi read, mis jäid kirjutamata, sest logi lugeja ei jõudnud järele.");
  out += "kaalukoda_access_log_dropped_total ";
  append(out, m.log_dropped.load(std::memory_order_relaxed));
  out += '\n';
  if (model != nullptr) appendModel(out, *model);
  gauge(out, "kaalukoda_store_pool_connections", "Andmebaasiühendusi kogumis.", pool.size);
  gauge(out, "kaalukoda_store_pool_in_use", "Praegu kasutusel olevad andmebaasiühendused.", pool.in_use);
  gauge(out, "kaalukoda_store_pool_waiting", "Andmebaasiühendust ootavad päringud.", pool.waiting);
  gauge(out, "kaalukoda_store_unreachable", "1, kui andmebaasiga ei saa ühendust, muidu 0.", unreachable ? 1 : 0);
  header(out, "kaalukoda_store_prune_errors_total", "counter",
         "Ebaõnnestunud lauseid, mis kustutavad andmebaasist täitunud piiranguid ja aegunud seansse.");
  out += "kaalukoda_store_prune_errors_total ";
  append(out, pool.prune_errors);
  out += '\n';
  return out;
}

}  // namespace server
