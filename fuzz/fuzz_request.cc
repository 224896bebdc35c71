// libFuzzer target for the service's request handling: the input is cut into
// a method, a path, an owner, an actor, an If-Match value and a body, and
// handed to the handler of an in-memory service as the desktop client sends
// it (its own Host, a JSON body). Every reply must be one of the statuses the
// service sends, with a body that reads back: a problem record for errors, an
// analysis for creations, fetches and writes, a list for the lists, "ok" for
// the probes, the exposition's media type for /metrics. The path's route is
// one of the templates, and the JSON access-log line of the request reads
// back as one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"
#include "server/http/listener.h"
#include "server/ops/metrics.h"
#include "server/rules/samples.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/service/workspace.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_request: %s\n", what);
    std::abort();
  }
}

server::Service& service() {
  static server::Service* s = [] {
    server::Options o;
    o.create_rate = 1000000000;
    auto svc = server::NewService(std::move(server::OpenStore(":memory:").value()), o);
    server::SeedIfEmpty(*svc->store).value();
    svc->now = [] { return core::base::FromUnix(1777593600); };
    static int n = 0;
    svc->new_id = [] { return "f" + std::to_string(++n % 64); };  // the store stays small
    return svc.release();
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields are separated by line feeds: method, path, owner, actor, If-Match, then the body.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (int i = 0; i < 5; ++i) {
    auto nl = in.find('\n');
    parts.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  server::Request r;
  r.method = parts[0].size() == 1 ? methods[static_cast<unsigned char>(parts[0][0]) % 5] : parts[0];
  r.path = parts[1];
  r.owner = parts[2];
  r.actor = parts[3];
  r.if_match = parts[4];
  r.remote = "127.0.0.1";
  r.host = "127.0.0.1:8787";
  r.content_type = "application/json";
  r.body = std::string(in);
  server::Reply out = server::Handle(service(), r);
  const std::string_view route = server::RouteOf(r.path);
  check(std::find(server::kRoutes.begin(), server::kRoutes.end(), route) != server::kRoutes.end(), "a route outside the templates");
  server::AccessEntry entry;
  entry.Time = core::base::FromUnix(1777593600, 123000000);
  entry.Remote = r.owner;
  entry.Method = r.method;
  entry.Route = std::string(route);
  entry.Path = r.path;
  entry.Status = out.status;
  entry.Bytes = static_cast<std::int64_t>(out.body.size());
  entry.DurationMS = 1.5;
  entry.Actor = r.actor;
  const std::string line = server::AccessLine(entry, true);
  check(line.ends_with("\n") && line.find('\n') == line.size() - 1, "an access-log line that is not one line");
  auto back = core::base::json::Read<server::AccessEntry>(std::string_view(line).substr(0, line.size() - 1));
  check(back.ok() && back->Status == out.status && back->Route == route, "an access-log line that does not read back");
  switch (out.status) {
    case 204:
      check(r.method == "DELETE" && out.body.empty(), "an empty reply to something other than a removal");
      break;
    case 200:
      if (r.path == "/healthz" || r.path == "/readyz") {
        check(out.body == "ok\n", "a probe that does not say ok");
      } else if (r.path == "/metrics") {
        check(out.content_type == server::kMetricsType, "metrics of another media type");
      } else if (r.path == "/v1/analyses") {
        check(core::base::json::Read<std::vector<core::store::Summary>>(out.body).ok(), "a list that does not read");
      } else if (r.path.ends_with("/versions")) {
        check(core::base::json::Read<std::vector<server::Version>>(out.body).ok(), "a version list that does not read");
      } else {
        check(core::base::json::Read<core::analysis::Analysis>(out.body).ok(), "a document that does not read");
      }
      break;
    case 201: {
      auto a = core::base::json::Read<core::analysis::Analysis>(out.body);
      check(a.ok(), "a created analysis that does not read");
      check(a->Questions.size() == 4, "a created analysis without four questions");
      check(a->Result.has_value() != !a->ResultErr.empty(), "neither or both of result and result_error");
      break;
    }
    case 400: case 404: case 405: case 412: case 413: case 429: case 503: {
      auto p = core::base::json::Read<server::Problem>(out.body);
      check(p.ok() && p->Status == out.status && !p->Detail.empty(), "an error without its problem record");
      check(out.content_type == "application/problem+json", "an error with another content type");
      break;
    }
    default:
      check(false, "an unexpected status");
  }
  return 0;
}
