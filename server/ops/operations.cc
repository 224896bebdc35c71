/*
 * Answers the operational paths on the main listener and, through HandleMetrics, on a separate
 * metrics listener. The path is matched before the method, so other methods get 405 instead of
 * falling through. Each successful reply and the readiness failure are marked no-store.
 */
#include "server/ops/operations.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/base/text.h"
#include "server/ops/metrics.h"

namespace server {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

Reply notAllowed() {
  Reply out = ProblemReply(405, "Sellel aadressil on lubatud ainult GET ja HEAD.");
  out.headers.emplace_back("Allow", "GET, HEAD");
  return out;
}

Reply noStore(Reply out) {
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

Reply metrics(Service& s) {
  std::optional<ModelCounts> model;
  // Without a model_counts callback the pointer passed on stays null and Exposition omits the
  // model families.
  if (s.model_counts) model = s.model_counts();
  // Nothing is counted before the listener sets the counters.
  static const Metrics kNoneCounted;
  return noStore(Reply{200, std::string(kMetricsType),
                       Exposition(s.metrics ? *s.metrics : kNoneCounted, model ? &*model : nullptr, s.store->Pool(), s.store->Unreachable()),
                       {}, {}});
}

Reply ready(Service& s) {
  auto ping = s.store->Ping();
  if (ping.ok()) return noStore(Reply{200, kText, "ok\n", {}, {}});
  Problem p{503, "Teenus pole valmis", "Andmebaas ei vasta: " + core::base::text::Sanitize(ping.error().message)};
  auto body = core::base::json::Write(p);
  // If the problem cannot be serialised the body falls back to "{}", keeping the 503 and
  // Retry-After.
  Reply out{503, "application/problem+json", body.ok() ? *body : std::string("{}"), {}, {}};
  out.headers.emplace_back("Retry-After", "5");
  return noStore(std::move(out));
}

}  // namespace

std::optional<Reply> Operations(Service& s, const Request& r) {
  if (r.path == "/healthz") {
    if (r.method != "GET") return notAllowed();
    return noStore(Reply{200, kText, "ok\n", {}, {}});
  }
  if (r.path == "/readyz") {
    if (r.method != "GET") return notAllowed();
    return ready(s);
  }
  if (r.path == "/metrics") {
    // The apart check comes first, then Admit, then the method, so a POST without a valid token
    // gets the refusal rather than 405.
    if (s.metrics_apart) return ProblemReply(404, "Sellist aadressi teenusel ei ole.");
    if (auto refused = Admit(s, r)) return refused;
    if (r.method != "GET") return notAllowed();
    return metrics(s);
  }
  return std::nullopt;
}

Reply HandleMetrics(Service& s, const Request& r, const std::vector<std::string>& hosts) {
  if (r.path != "/metrics") return ProblemReply(404, "Sellel aadressil on ainult /metrics.");
  // Host is trimmed and ASCII-lowercased, so "LOCALHOST:9100" matches "localhost:9100"; entries in
  // hosts must be lower-case to match.
  std::string host(core::base::text::TrimSpace(r.host));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.empty()) return ProblemReply(400, "Päringul puudub päis Host.");
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    return ProblemReply(421, "Päise Host väärtus ei nimeta mõõdikute aadressi.");
  }
  if (r.method != "GET") return notAllowed();
  return metrics(s);
}

}  // namespace server
