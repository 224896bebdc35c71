/*
 * Checks two things the metrics rest on: that RouteOf folds each request path into one of the
 * fixed route templates, with "other" for anything it does not recognise, and that Exposition
 * renders counters, optional model counts, pool use and the unreachable flag as exposition text.
 * Sample lines are compared whole against hand-computed totals, so a change to a family name,
 * label order or bucket bound shows up as a missing line.
 */
#include "server/ops/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace server {
namespace {

TEST(Metrics, PathsFallUnderTheirTemplates) {
  struct Case {
    std::string path, route;
  } cases[] = {
      {"/v1/analyses", "/v1/analyses"},
      {"/v1/analyses/a-1f", "/v1/analyses/{id}"},
      {"/v1/analyses/a/b/c", "/v1/analyses/{id}"},
      {"/v1/analyses/a-1/answers", "/v1/analyses/{id}/answers"},
      {"/v1/analyses/a-1/restore", "/v1/analyses/{id}/restore"},
      {"/v1/analyses/a-1/versions", "/v1/analyses/{id}/versions"},
      {"/v1/analyses/a-1/versions/12", "/v1/analyses/{id}/versions/{n}"},
      {"/v1/analyses/a-1/versions/x", "/v1/analyses/{id}"},
      {"/v1/analyses/", "/v1/analyses/{id}"},
      {"/v1", "other"},
      {"/v1/muu", "other"},
      {"/", "/"},
      {"/analuus", "/analuus"},
      {"/analuus/naidis-energiajoogid", "/analuus/{id}"},
      {"/analuus/a-1/hupotees", "/analuus/{id}/hupotees"},
      {"/analuus/a/b/stsenaariumid", "/analuus/{id}/stsenaariumid"},
      {"/analuus/a-1/eksport", "/analuus/{id}/eksport"},
      {"/analuus/a-1/eksport/analuus.xlsx", "/analuus/{id}/eksport/analuus.xlsx"},
      {"/analuus/a-1/eksport/analuus.exe", "other"},
      {"/analuus/a-1/vastus", "/analuus/{id}/vastus"},
      {"/analuus/a-1/eeldused", "/analuus/{id}/eeldused"},
      {"/analuus/a-1/tundmatu", "other"},
      {"/sisene", "/sisene"},
      {"/static/kaalukoda.css", "/static/{file}"},
      {"/static/../../etc/passwd", "/static/{file}"},
      {"/healthz", "/healthz"},
      {"/readyz", "/readyz"},
      {"/metrics", "/metrics"},
      {"/metrics/", "other"},
      {"/favicon.ico", "other"},
      {"", "other"},
      {"-", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RouteOf(c.path), c.route);
  }
}

// The lines of text that are not comments.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Lines starting with "#" are the HELP and TYPE lines; the rest are kept whole so they can be
  // compared exactly.
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) out.push_back(line);
  return out;
}

TEST(Metrics, ExpositionCountsRequestsAndLatencies) {
  Metrics m;
  const size_t item = RouteIndex("/v1/analyses/a-1");
  // Three latencies on one route fill the buckets cumulatively. 0.0004 falls under le=0.0005,
  // 0.003 first under 0.005 and 0.02 first under 0.025, so the counts read 1, 1, 2, 3 and the sum
  // is 0.0004+0.003+0.02 = 0.0234.
  m.Record(item, "GET", 200, 0.0004);
  m.Record(item, "GET", 200, 0.003);
  m.Record(item, "GET", 404, 0.02);
  // 120 seconds lies beyond the 60-second bound, so only +Inf counts it.
  m.Record(RouteIndex("/analuus/a-1/vastus"), "POST", 303, 120);
  // An unknown path, method and out-of-range status are expected back as route "other", method
  // "OTHER" and status "599"; the negative duration still counts once.
  m.Record(RouteIndex("/x"), "BREW", 1000, -1);
  // Two starts and one end leave one request in flight.
  m.Began();
  m.Began();
  m.Ended();
  // No model counts are passed, so no model family may appear. The four pool numbers come back as
  // connections, in use, waiting and prune errors, and false gives unreachable 0.
  std::string text = Exposition(m, nullptr, PoolUse{8, 3, 1, 2}, false);
  auto samples = Samples(text);
  auto has = [&](const std::string& line) {
    return std::find(samples.begin(), samples.end(), line) != samples.end();
  };
  for (std::string want : {
           R"(kaalukoda_http_requests_total{route="/v1/analyses/{id}",method="GET",status="200"} 2)",
           R"(kaalukoda_http_requests_total{route="/v1/analyses/{id}",method="GET",status="404"} 1)",
           R"(kaalukoda_http_requests_total{route="/analuus/{id}/vastus",method="POST",status="303"} 1)",
           R"(kaalukoda_http_requests_total{route="other",method="OTHER",status="599"} 1)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/v1/analyses/{id}",le="0.0005"} 1)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/v1/analyses/{id}",le="0.001"} 1)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/v1/analyses/{id}",le="0.005"} 2)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/v1/analyses/{id}",le="0.025"} 3)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/v1/analyses/{id}",le="+Inf"} 3)",
           R"(kaalukoda_http_request_duration_seconds_sum{route="/v1/analyses/{id}"} 0.0234)",
           R"(kaalukoda_http_request_duration_seconds_count{route="/v1/analyses/{id}"} 3)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/analuus/{id}/vastus",le="60"} 0)",
           R"(kaalukoda_http_request_duration_seconds_bucket{route="/analuus/{id}/vastus",le="+Inf"} 1)",
           R"(kaalukoda_http_request_duration_seconds_count{route="other"} 1)",
           "kaalukoda_http_requests_in_flight 1",
           "kaalukoda_access_log_dropped_total 0",
           "kaalukoda_store_pool_connections 8",
           "kaalukoda_store_pool_in_use 3",
           "kaalukoda_store_pool_waiting 1",
           "kaalukoda_store_unreachable 0",
           "kaalukoda_store_prune_errors_total 2",
       }) {
    EXPECT_TRUE(has(want)) << want << "\n" << text;
  }
  // Nothing of what was never counted, no model without one.
  EXPECT_EQ(text.find("route=\"/v1/analyses\""), std::string::npos) << text;
  EXPECT_EQ(text.find("kaalukoda_model"), std::string::npos) << text;
}

TEST(Metrics, ExpositionIsWellFormed) {
  Metrics m;
  m.Record(RouteIndex("/"), "GET", 200, 0.01);
  // A reason whose count is zero is still expected as its own sample, and true must render as
  // unreachable 1.
  ModelCounts model{5, 2, {{"timeout", 1}, {"key", 0}}};
  std::string text = Exposition(m, &model, PoolUse{}, true);
  ASSERT_TRUE(text.ends_with("\n"));
  // Every family has its HELP and TYPE before its samples; every sample is
  // a name, labels with quoted values and a number.
  const std::regex sample(R"re(([a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? [0-9.e+-]+)re");
  std::set<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with("# TYPE ")) {
      std::istringstream parts(line.substr(7));
      std::string name, type;
      parts >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram");
      EXPECT_TRUE(typed.insert(name).second);
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    std::smatch mt;
    ASSERT_TRUE(std::regex_match(line, mt, sample));
    std::string family = mt[1];
    // Histogram samples carry _bucket, _sum or _count after the family name. For example,
    // kaalukoda_http_request_duration_seconds_bucket maps to
    // kaalukoda_http_request_duration_seconds; a name that is itself typed is left whole.
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (!typed.contains(family) && family.ends_with(suffix)) family.resize(family.size() - suffix.size());
    }
    // Since typed only grows as TYPE lines are read, this also requires each TYPE line to precede
    // its family's samples.
    EXPECT_TRUE(typed.contains(family)) << family;
  }
  for (std::string want : {"kaalukoda_model_calls_total 5", "kaalukoda_model_cache_hits_total 2",
                           R"(kaalukoda_model_fallbacks_total{reason="timeout"} 1)",
                           R"(kaalukoda_model_fallbacks_total{reason="key"} 0)", "kaalukoda_store_unreachable 1"}) {
    // The surrounding newlines make this a whole-line match, so a longer line with the same prefix
    // cannot satisfy it.
    EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace server
