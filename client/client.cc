/*
 * Implements the parts of the service client that are not templates: the fixed failures, the
 * user-facing texts, contexts, the mapping of error statuses to failures, URL escaping and the
 * three operations. Each operation builds its path and calls the template Do with a body or None{}
 * and the Fetched value as target. It returns the failure alongside that value.
 */
#include "client/client.h"

#include <optional>

#include "core/base/digest.h"
#include "core/base/text.h"

namespace client {

namespace {

// The error body as it travels: a "status" that is missing or null keeps
// the HTTP status.
struct errorBody {
  // optional, so that a missing or null "status" can be told apart from 0 and leaves the HTTP
  // status in place.
  std::optional<std::int64_t> Status;
  std::string Title, Detail;
};

constexpr auto JsonFields(const errorBody*) {
  namespace json = core::base::json;
  return std::tuple{json::F("status", &errorBody::Status), json::F("title", &errorBody::Title),
                    json::F("detail", &errorBody::Detail)};
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  core::base::AppendHex(out, c, true);
}

}  // namespace

const Failure ErrNotFound{Kind::kNotFound, "ei leitud", {}, Cause::kNone};
const Failure ErrBusy{Kind::kBusy, "teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti", {}, Cause::kNone};
const Failure ErrEmptyReply{Kind::kJSON, "analüüsiteenuse vastus on tühi", {}, Cause::kNone};

std::string Message(const Error& e) {
  if (!e.Detail.empty()) return e.Detail;
  return "API " + std::to_string(e.Status) + " " + e.Title;
}

std::string ErrorText(const Failure& err) {
  if (!err) return "";
  // A 429 reply shows its message alone, without the "Viga: " prefix.
  if (err.kind == Kind::kAPI && err.api.Status == 429) return Message(err.api);
  return "Viga: " + err.message;
}

Context WithTimeout(std::chrono::steady_clock::duration timeout) {
  Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + timeout;
  return ctx;
}

void Cancel(const Context& ctx) {
  // Copies of a Context share this flag, so storing true here reaches every request bound to any
  // of them.
  if (ctx.cancelled) ctx.cancelled->store(true);
}

Failure StatusFailure(long status, std::string_view bytes) {
  // 404 and 503 return the fixed failures without reading the body.
  if (status == 404) return ErrNotFound;
  if (status == 503) return ErrBusy;
  Error e;
  e.Status = status;
  // A body that is not the error record is no reason to lose the status.
  if (auto body = core::base::json::Read<errorBody>(bytes); body.ok()) {
    // For example, an HTTP 400 whose body holds "status": 422 reports 422. A body that does not
    // parse keeps 400 with an empty title and detail, so Message gives "API 400 ".
    if (body->Status) e.Status = *body->Status;
    e.Title = std::move(body->Title);
    e.Detail = std::move(body->Detail);
  }
  Failure f{Kind::kAPI, Message(e), std::move(e), Cause::kNone};
  return f;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return core::base::text::EscapePathSegment(s); }

std::string p(std::string_view id, std::initializer_list<std::string_view> pieces) {
  std::string out = "/v1/analyses/" + PathEscape(id);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

Fetched<std::vector<core::store::Summary>> Client::List(const Context& ctx, std::string_view owner) const {
  Fetched<std::vector<core::store::Summary>> out;
  // The owner goes into the query and, through actor, into the header; an empty owner sends
  // "owner=" and no actor header.
  out.error = Do(ctx, "GET", "/v1/analyses?owner=" + QueryEscape(owner), owner, None{}, out.value);
  return out;
}

Fetched<core::analysis::Analysis> Client::Get(const Context& ctx, std::string_view id) const {
  Fetched<core::analysis::Analysis> out;
  out.error = Do(ctx, "GET", p(id), "", None{}, out.value);
  return out;
}

Fetched<core::analysis::Analysis> Client::Create(const Context& ctx, std::string_view idea,
                                                 std::string_view actor) const {
  Fetched<core::analysis::Analysis> out;
  out.error = Do(ctx, "POST", "/v1/analyses", actor, NewAnalysis{std::string(idea)}, out.value);
  return out;
}

Client NewClient(std::string base_url, std::string token) {
  return Client{std::move(base_url), std::move(token), NewHTTP()};
}

}  // namespace client
