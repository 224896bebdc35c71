// Replies and their statuses: the one place where a domain error (a
// core::base::Error of the operations and the store) becomes an HTTP status,
// a title, a detail and a Retry-After. The JSON API answers with problem
// bodies (ErrorReply), the workspace's pages with pages of the same status,
// title and detail (ProblemOf).
//
//   auto done = server::Remove(service, id, actor, expected);
//   if (!done.ok()) return server::ErrorReply(done.error());   // 403, 404, 412, 500, 503 …
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace server {

// One reply of the service.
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

// The Estonian title of an error status ("Ei leitud" for 404, "Viga" for one without its own).
std::string_view StatusTitle(int status);

// An error reply with the Estonian title of the status and the given detail.
Reply ProblemReply(int status, std::string_view detail);

// The status that answers an error of this kind: invalid 400, refused 403,
// not found 404, changed meanwhile 412, over a limit 429, internal 500, busy
// and unavailable 503.
int StatusOf(core::base::ErrorKind kind);

// What an error is answered with: its status, title and detail, and the
// seconds of Retry-After (0: none).
struct ErrorAnswer {
  int status = 500;
  std::string title, detail;
  std::int64_t retry_after = 0;
};
ErrorAnswer ProblemOf(const core::base::Error& e);

// The problem reply of an error (ProblemOf), with Retry-After when it has one.
Reply ErrorReply(const core::base::Error& e);

}  // namespace server
