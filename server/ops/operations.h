// The requests of whoever runs the service rather than uses it: liveness,
// readiness and the metrics.
//
//   GET /healthz   200 "ok" (text/plain) while the process lives
//   GET /readyz    200 "ok" when Store::Ping succeeds; else 503, a problem
//                  body and Retry-After: 5
//   GET /metrics   the Prometheus exposition (server/ops/metrics.h), behind
//                  Admit like the JSON API; 404 when it has a listener of its
//                  own (Service::metrics_apart)
//
// /healthz and /readyz need no token and answer whatever Host a request
// names, since load balancers probe instances by address. Other methods get
// 405 with Allow: GET, HEAD.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/service/service.h"

namespace server {

// The reply to r when its path is /healthz, /readyz or /metrics; nothing for
// every other path.
std::optional<Reply> Operations(Service& s, const Request& r);

// The metrics listener's handler: GET /metrics for a Host among hosts (the
// listener's own address and localhost with its port; 421 otherwise), without
// a token since the listener takes loopback connections only; 404 for every
// other path.
Reply HandleMetrics(Service& s, const Request& r, const std::vector<std::string>& hosts);

}  // namespace server
