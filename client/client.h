// The client of the analysis service: three operations (list the analyses,
// fetch one, create one from an idea) as HTTP requests on the service's JSON
// interface, with the replies turned into records or into errors whose
// messages are shown to the user.
//
//   client::Client api = client::NewClient("https://example.org", token);
//   auto got = api.Get(client::WithTimeout(std::chrono::seconds(20)), id);
//   if (got.error) show(client::ErrorText(got.error)); else use(got.value);
//
// A Client does not change after it is built; any number of threads may use
// one Client at the same time, and they share its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"

namespace client {

// ---------------------------------------------------------------------------
// Errors

// The service's error record, read from the JSON body of a reply whose status
// is 300 or above.
struct Error {
  std::int64_t Status = 0;  // the HTTP status, replaced by the body's "status" when it has one
  std::string Title;        // short title of the problem
  std::string Detail;       // message for the user
  friend bool operator==(const Error&, const Error&) = default;
};

constexpr auto JsonFields(const Error*) {
  namespace json = core::base::json;
  return std::tuple{json::F("status", &Error::Status), json::F("title", &Error::Title),
                    json::F("detail", &Error::Detail)};
}

// The message of a service error: its Detail, or "API <status> <title>" when
// the Detail is empty (so an empty title leaves a trailing space).
std::string Message(const Error& e);

// What went wrong, for callers that act on the kind of a failure.
enum class Kind {
  kNone,      // no failure
  kNotFound,  // status 404: ErrNotFound
  kBusy,      // status 503: ErrBusy
  kAPI,       // any other status of 300 or above: Failure::api holds the service's record
  kNoReply,   // no reply arrived: no connection, TLS, time limit, deadline, cancellation, redirects
  kCutOff,    // a status below 300 came but not the whole body: cut off, time limit, deadline, cancellation,
              // or more than kMaxReply bytes
  kJSON,      // the request body could not be written, or the reply could not be read (an empty one included)
  kRequest,   // the request could not be built (address, method, a header holding a line break)
};

// Why no reply, or no whole reply, arrived when the caller's context ended the request.
enum class Cause {
  kNone,       // the context had no part in it
  kDeadline,   // the context's deadline passed
  kCancelled,  // the context was cancelled
};

// The error value of every operation; kind kNone (and false) when there was
// no failure.
struct Failure {
  Kind kind = Kind::kNone;
  std::string message;           // the full Estonian message; empty without a failure
  Error api;                     // kAPI only: the service's error record
  Cause cause = Cause::kNone;    // kNoReply and kCutOff only
  explicit operator bool() const { return kind != Kind::kNone; }
};

// The fixed errors for status 404 ("ei leitud") and 503 (the service is busy).
extern const Failure ErrNotFound;
extern const Failure ErrBusy;

// True when err is the fixed error `fixed` (ErrNotFound or ErrBusy), or of
// the same kind as `fixed` for the other kinds.
inline bool Is(const Failure& err, const Failure& fixed) { return err.kind == fixed.kind; }

// The text shown to the user for a failure: for a service error whose Status
// is 429 its message alone (the detail the service wrote for people),
// otherwise "Viga: " followed by the message. Empty without a failure.
std::string ErrorText(const Failure& err);

// ---------------------------------------------------------------------------
// Context

// The caller's hold on one request: a deadline and a cancellation flag. A
// passed deadline or a cancellation stops the transfer within a fraction of
// a second; the failure's cause tells which of the two it was.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// A context whose deadline is `timeout` from now.
Context WithTimeout(std::chrono::steady_clock::duration timeout);

// Cancels every request bound to ctx (or to a copy of it); safe from any thread.
void Cancel(const Context& ctx);

// ---------------------------------------------------------------------------
// The client

// The HTTP layer (libcurl): TLS verification on, redirects followed (at most
// 10, to http and https only, never from https to http, a request body never
// to another scheme, host or port, the Authorization header never to another
// host), system proxy settings, compressed replies, connections reused across
// calls and threads, an overall time limit per request. Its failures carry
// an Estonian text by kind (no connection, no answer within N s, name not
// found, TLS check, reply too large or cut off, redirect refused, ...)
// followed by the layer's own words in parentheses.
struct HTTPClient;

// The overall time limit of one request.
inline constexpr std::chrono::seconds kRequestLimit{150};

// Most bytes of a reply body that are read: a longer body with a status
// below 300 is a failure (kCutOff); with another status it is cut there.
inline constexpr size_t kMaxReply = size_t{32} << 20;

// A new HTTP layer with the given overall time limit per request.
std::shared_ptr<HTTPClient> NewHTTP(std::chrono::milliseconds limit = kRequestLimit);

// Stands for an absent request body or an absent reply target in Do.
struct None {};

// A value with its failure; use value only when there is no failure.
template <class T>
struct Fetched {
  T value{};
  Failure error;
};

// The service's client, built once and not changed afterwards.
struct Client {
  std::string BaseURL;               // without a trailing slash; paths are appended as they stand
  std::string Token;                 // bearer token; empty for none
  std::shared_ptr<HTTPClient> HTTP;  // the HTTP layer; null means a shared one with the default limit

  // The generic request: method on BaseURL + path, with the actor header when
  // actor is not empty, body (a value with a JSON form, or None{}) written as
  // JSON, and the reply read into target (a record or list, or None{}).
  // A status below 300 fills target from the whole body; an empty body is a
  // failure when target is a record or list, and success for None{}. 404 and
  // 503 give ErrNotFound and ErrBusy; other statuses of 300 and above the
  // service's error record.
  template <class Body, class Target>
  Failure Do(const Context& ctx, std::string_view method, std::string_view path, std::string_view actor,
             const Body& body, Target&& target) const;

  // The analyses, for owner (sent as the query value and as the actor header).
  Fetched<std::vector<core::store::Summary>> List(const Context& ctx, std::string_view owner) const;

  // One analysis by its id.
  Fetched<core::analysis::Analysis> Get(const Context& ctx, std::string_view id) const;

  // A new analysis from idea (sent as it stands; trimming is the caller's
  // business), with the actor header when actor is not empty.
  Fetched<core::analysis::Analysis> Create(const Context& ctx, std::string_view idea, std::string_view actor) const;
};

// A client on base_url (trailing slashes are the caller's business) with a
// new HTTP layer of the default limit.
Client NewClient(std::string base_url, std::string token);

// The body of a request that creates an analysis: {"idea": text}.
using NewAnalysis = core::analysis::NewAnalysis;

// ---------------------------------------------------------------------------
// Addresses

// The path of one analysis: "/v1/analyses/", the id as one escaped path
// segment, then the further pieces unescaped and without separators.
std::string p(std::string_view id, std::initializer_list<std::string_view> pieces = {});

// A query value: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// A path segment: letters, digits and "-_.~$&+:=@" stay, every other byte
// (the slash, "?", "%" and the space included) %XX with upper-case hex digits.
std::string PathEscape(std::string_view s);

// ---------------------------------------------------------------------------
// The two halves of Do, for callers that test or fuzz them.

// Sends one request and reads the reply: fills status and the body. A
// failure means that the request could not be built (nothing is sent then),
// that no reply arrived (kNoReply), or that a status below 300 came without
// its whole body (kCutOff: the transfer broke or was stopped, or the body is
// longer than kMaxReply); status and bytes are then left empty. A status of
// 300 or above is no failure here: it comes with what was read of its body,
// at most kMaxReply bytes, even when reading broke off. body is null for a
// request without one.
Failure Send(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
             std::string_view actor, const std::string* body, long& status, std::string& bytes);

// Whether a redirect from the address `from` to `location` (a Location
// header's value, absolute or relative to from) is refused: a kNoReply
// failure when it leads from https to http, or when keeps_body (the request
// body would be sent again) and it leads to another scheme, host or port;
// no failure otherwise.
Failure RedirectRefusal(std::string_view from, std::string_view location, bool keeps_body);

// The failure for a reply whose status is 300 or above (not for lower statuses).
Failure StatusFailure(long status, std::string_view bytes);

// The failure for a reply whose status is below 300 and whose body is empty
// where a record or list was expected.
extern const Failure ErrEmptyReply;

// Turns a whole reply into its outcome: below 300, bytes are read into
// *target (nothing to read when target is null; ErrEmptyReply when bytes are
// empty; the JSON reader's failure when they do not fit, leaving *target
// untouched); otherwise the failure of StatusFailure.
template <class Target>
Failure DecodeReply(long status, std::string_view bytes, Target* target) {
  if (status >= 300) return StatusFailure(status, bytes);
  if (target == nullptr) return {};
  if (bytes.empty()) return ErrEmptyReply;
  auto read = core::base::json::Read<Target>(bytes);
  if (!read.ok()) return Failure{Kind::kJSON, read.error().message, {}, Cause::kNone};
  *target = std::move(*read);
  return {};
}

template <class Body, class Target>
Failure Client::Do(const Context& ctx, std::string_view method, std::string_view path, std::string_view actor,
                   const Body& body, Target&& target) const {
  using T = std::remove_cvref_t<Target>;
  std::string written;
  if constexpr (!std::is_same_v<Body, None>) {
    auto w = core::base::json::Write(body);
    if (!w.ok()) return Failure{Kind::kJSON, w.error().message, {}, Cause::kNone};
    written = std::move(*w);
  }
  long status = 0;
  std::string bytes;
  Failure sent = Send(*this, ctx, method, path, actor, std::is_same_v<Body, None> ? nullptr : &written, status,
                      bytes);
  if (sent) return sent;
  if constexpr (std::is_same_v<T, None>) {
    return DecodeReply(status, bytes, static_cast<core::store::Summary*>(nullptr));
  } else {
    return DecodeReply(status, bytes, &target);
  }
}

}  // namespace client
