// The outgoing call to an OpenAI-compatible chat-completions service over
// libcurl: TLS verification on, redirects not followed, the reply body
// capped, one time limit per attempt. The key goes only into the
// Authorization header and is never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace server::model {

// Largest reply body read; a longer one fails the call.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

// The service to call.
struct Endpoint {
  std::string url;    // the API base; requests go to url + "/chat/completions"
  std::string model;
  std::string key;    // sent as a bearer token when not empty
};

// How one HTTP exchange ended.
enum class Failure {
  kNone,      // a reply came (any status)
  kConnect,   // no connection (refused, no route, unknown host)
  kTimeout,   // no complete reply within the time limit
  kTooLarge,  // the body was longer than kMaxReplyBytes
  kOther,     // anything else (TLS, a broken connection, …)
};

struct Exchange {
  Failure failure = Failure::kNone;
  long status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After header, when given
  std::string error;        // libcurl's own words when failure is not kNone
};

// POSTs body (JSON) to endpoint.url + "/chat/completions" and waits at most
// timeout for the whole reply. Safe from any thread.
Exchange Post(const Endpoint& endpoint, std::string_view body, std::chrono::milliseconds timeout);

// The host of an http(s) URL ("api.example.com", "127.0.0.1"); empty when
// url has none.
std::string Host(std::string_view url);

// The text with every run of three or more "<" or ">" turned into "‹" or
// "›", so that it cannot open or close a data block.
std::string Neutralise(std::string_view text);

// The user message: "<<<", a line feed, the data, a line feed, ">>>".
std::string DataBlock(std::string_view data);

// The "messages" array as sent: the system message, then the user message.
std::string Messages(std::string_view system, std::string_view user);

// The request body: model, messages (as given, already JSON), temperature 0
// and, when schema is not empty, response_format of type json_schema
// (strict) with that schema under name.
std::string RequestBody(std::string_view model, std::string_view messages, std::string_view name,
                        std::string_view schema);

}  // namespace server::model
