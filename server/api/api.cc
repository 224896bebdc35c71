/*
 * Answers each request in a fixed order: the operations endpoints, then pages outside /v1 (sent to
 * the web workspace), then the site and bearer checks, then the /v1 collection and item routes.
 * Item paths are split by MatchApiItem into answers, restore, versions and one version; otherwise
 * they are GET, PATCH or DELETE on the analysis itself. Bodies are read into small structs with
 * json::Read, the service operations are called, and their Results become replies through written,
 * ErrorReply or ProblemReply. Writes take their expected state from If-Match and answer with an
 * ETag holding the new state number.
 */
#include "server/api/api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "core/base/digest.h"
#include "core/base/text.h"
#include "server/ops/operations.h"
#include "server/routes/routes.h"
#include "server/service/editors.h"
#include "server/service/workspace.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// With the charset named, the HTTP layer leaves replies uncompressed: on
// loopback compressing a document costs far more than sending it.
constexpr const char* kJSON = "application/json; charset=utf-8";

// Both an empty id and an unknown one get this fixed 404, so the caller cannot tell them apart.
Reply notFound() { return ProblemReply(404, "Sellise tunnusega analüüsi ei ole."); }

Reply list(Service& s, const Request& r) {
  // The whole list is kept until the store changes: the desktop program asks
  // for it at every return to the home screen.
  std::uint64_t version = 0;
  // Only the unfiltered list is cached, because the cache is keyed by the store version alone and
  // that key does not tell owners apart.
  if (r.owner.empty()) {
    // The version is read before List. If the store changes between the two calls, the newer body
    // is kept under the older version, and requests at the newer version miss the cache and read
    // again.
    auto v = s.store->Version();
    if (!v.ok()) return ErrorReply(StoreError(*s.store, v.error()));
    version = *v;
    if (auto kept = s.list_cache.At(version)) return Reply{200, kJSON, *kept, {}, {}};
  }
  auto got = s.store->List(r.owner);
  if (!got.ok()) return ErrorReply(StoreError(*s.store, got.error()));
  // An empty result is answered with "[]" without calling the JSON writer.
  std::string body = "[]";
  if (!got->empty()) {
    auto written = core::base::json::Write(*got);
    if (!written.ok()) return ProblemReply(500, "loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  if (r.owner.empty()) {
    s.list_cache.Keep(version, body);
  }
  return Reply{200, kJSON, std::move(body), {}, {}};
}

// The ETag is the state number in double quotes: state 7 gives "7" with its quotes, which is the
// form expectedState parses back.
std::string etag(std::int64_t version) { return "\"" + std::to_string(version) + "\""; }

Reply get(Service& s, std::string_view id) {
  // The path "/v1/analyses/" leaves an empty id, which is answered without asking the store.
  if (id.empty()) return notFound();
  auto got = s.store->Current(id);
  if (!got.ok()) return ErrorReply(StoreError(*s.store, got.error()));
  // Current yields an optional pair of the document and its state number; an empty optional means
  // no such analysis.
  if (!got->has_value()) return notFound();
  Reply out{200, kJSON, std::move((*got)->first), {}, {}};
  out.headers.emplace_back("ETag", etag((*got)->second));
  return out;
}

// allowed): a form or text body, which any page may send, is never read.
std::optional<Reply> checkJSON(const Request& r) {
  // Parameters after ';' are dropped and the media type is compared in lower case. For example,
  // "Application/JSON; charset=utf-8" passes; anything else gets 415.
  std::string_view type = r.content_type;
  type = HeaderTrim(type.substr(0, type.find(';')));
  if (HeaderLower(type) == "application/json") return std::nullopt;
  return ProblemReply(415, "Päringu sisu peab olema JSON: saada päis „Content-Type: application/json“.");
}

// The expected state of If-Match: nothing without the header or with "*";
// the named state, the current one when several are named and it is among
// them; otherwise 0, which no state has.
std::optional<std::int64_t> expectedState(Service& s, std::string_view id, std::string_view header) {
  header = HeaderTrim(header);
  if (header.empty() || header == "*") return std::nullopt;
  std::vector<std::int64_t> named;
  // Each comma-separated tag must be a quoted positive decimal, 3 to 20 bytes with its quotes, so
  // that it fits int64. Weak, unquoted or malformed tags are skipped: `"3", W/"4", "x"` leaves
  // named = {3}.
  while (!header.empty()) {
    std::string_view tag = HeaderTrim(header.substr(0, header.find(',')));
    header.remove_prefix(std::min(header.size(), header.find(',') == std::string_view::npos ? header.size()
                                                                                             : header.find(',') + 1));
    if (tag.size() < 3 || tag.size() > 20 || tag.front() != '"' || tag.back() != '"') continue;
    std::int64_t n = 0;
    auto digits = tag.substr(1, tag.size() - 2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) named.push_back(n);
  }
  // A single named state is returned even when it is not the current one, so the operation itself
  // reports the mismatch as 412.
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    // With several tags, the current state is looked up; if it is among them, the write proceeds
    // against it. For example, `"4", "5"` with current state 5 gives 5.
    auto current = CurrentVersion(s, id);
    if (current.ok() && current->has_value() && std::find(named.begin(), named.end(), **current) != named.end()) {
      return **current;
    }
  }
  // This 0 is also returned when every tag was unreadable or the current state could not be read.
  return 0;
}

// The reply to a write: the new state and its ETag, or the problem.
Reply written(const Result<Saved>& out) {
  if (!out.ok()) return ErrorReply(out.error());
  Reply r{200, kJSON, out->document, {}, {}};
  r.headers.emplace_back("ETag", etag(out->version));
  return r;
}

struct AnswerBody {
  std::string QuestionID, Answer;
};
constexpr auto JsonFields(const AnswerBody*) {
  namespace json = core::base::json;
  return std::tuple{json::F("question_id", &AnswerBody::QuestionID), json::F("answer", &AnswerBody::Answer)};
}

struct RestoreBody {
  // Version defaults to 0, so a body without "version" fails the check in restore.
  std::int64_t Version = 0;
};
constexpr auto JsonFields(const RestoreBody*) {
  return std::tuple{core::base::json::F("version", &RestoreBody::Version)};
}

Reply answer(Service& s, std::string_view id, const Request& r) {
  auto body = core::base::json::Read<AnswerBody>(r.body);
  if (!body.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + body.error().message);
  if (body->QuestionID.empty()) return ProblemReply(400, "Päringu sisus puudub küsimuse tunnus (question_id).");
  // expectedState runs before Answer and may read the current state itself when several tags are
  // named.
  return written(Answer(s, id, r.actor, body->QuestionID, body->Answer, expectedState(s, id, r.if_match)));
}

Reply restore(Service& s, std::string_view id, const Request& r) {
  auto body = core::base::json::Read<RestoreBody>(r.body);
  if (!body.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + body.error().message);
  if (body->Version < 1) return ProblemReply(400, "Päringu sisus puudub taastatava versiooni number (version).");
  return written(Restore(s, id, r.actor, body->Version, expectedState(s, id, r.if_match)));
}

// A path as an address: every byte but the unreserved ones and "/" percent-encoded.
std::string escapedPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // '/' is kept so the path keeps its segments; every other byte outside the unreserved set
    // becomes '%' followed by AppendHex of the byte.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      core::base::AppendHex(out, c, true);
    }
  }
  return out;
}

// The saved states a page at a time (kVersionsPerPage, newest first; "?enne=N"
// for those before state N); a Link header names the next older page.
Reply versions(Service& s, std::string_view id, const Request& r) {
  // BeforeParam reads "enne" from the query, and its error message goes unchanged into the 400.
  auto before = BeforeParam(r.query);
  if (!before.ok()) return ProblemReply(400, before.error().message);
  auto got = VersionsPage(s, id, *before);
  if (!got.ok()) return ErrorReply(StoreError(*s.store, got.error()));
  // The store answered, but there is no such analysis.
  if (!got->has_value()) return notFound();
  std::string body = "[]";
  if (!(*got)->versions.empty()) {
    auto written = core::base::json::Write((*got)->versions);
    if (!written.ok()) return ProblemReply(500, "versioonide loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  Reply out{200, kJSON, std::move(body), {}, {}};
  // A positive older value means older states exist. The link repeats the request path with enne
  // set to it, for example `</v1/analyses/ab/versions?enne=20>; rel="next"`.
  if ((*got)->older > 0) {
    out.headers.emplace_back("Link", "<" + escapedPath(r.path) + "?enne=" + std::to_string((*got)->older) +
                                         ">; rel=\"next\"");
  }
  return out;
}

Reply version(Service& s, std::string_view id, std::string_view number) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // Empty input, non-digits, trailing text, more than 18 digits, zero and negatives are all
  // answered as an absent version (404), not as 400.
  if (number.empty() || number.size() > 18 || ec != std::errc() || end != number.data() + number.size() || n < 1) {
    return ProblemReply(404, "Sellist versiooni ei ole.");
  }
  auto got = VersionDocument(s, id, n);
  if (!got.ok()) return ErrorReply(StoreError(*s.store, got.error()));
  // A second lookup tells an unknown analysis (generic 404) from one that lacks state n (404
  // naming n). If that lookup fails, the message naming n is used.
  if (!got->has_value()) {
    auto current = CurrentVersion(s, id);
    if (current.ok() && !current->has_value()) return notFound();
    return ProblemReply(404, "Analüüsil ei ole versiooni " + std::to_string(n) + ".");
  }
  return Reply{200, kJSON, std::move(**got), {}, {}};
}

// PATCH {"editors": […]}: the editors replaced; the reply names the owner and
// the editors. Not a state of the analysis: no ETag, If-Match not asked.
Reply editors(Service& s, std::string_view id, std::string_view actor, const EditorsRequest& e) {
  // ReadEditors sets error when the "editors" value cannot be used.
  if (!e.error.empty()) return ProblemReply(400, e.error);
  auto out = SetEditors(s, id, actor, e.names);
  if (!out.ok()) return ErrorReply(out.error());
  auto body = core::base::json::Write(EditorsReply{out->Owner, out->Editors});
  if (!body.ok()) return ProblemReply(500, "toimetajate loendit ei saa kirjutada: " + body.error().message);
  return Reply{200, kJSON, std::move(*body), {}, {}};
}

// The Allow header names the same methods as the detail text.
Reply notAllowed(std::string_view allow) {
  Reply out = ProblemReply(405, "Sellel aadressil on lubatud ainult " + std::string(allow) + ".");
  out.headers.emplace_back("Allow", std::string(allow));
  return out;
}

// The requests on one analysis: rest is the path after "/v1/analyses/".
Reply item(Service& s, const Request& r, std::string_view rest) {
  // The size limit is checked before routing, so an oversized body gets 413 even on a route or
  // method that would be refused.
  const bool body = r.method == "POST" || r.method == "PATCH" || r.method == "PUT";
  if (body && r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  // Paths that are none of the four sub-resources fall to the default case, and rest as it stands
  // is then used as the id.
  const RouteMatch m = MatchApiItem(rest);
  switch (m.route) {
    case Route::kAnswers:
      if (r.method != "POST") return notAllowed("POST");
      if (auto bad = checkJSON(r)) return *bad;
      return answer(s, m.id, r);
    case Route::kRestore:
      if (r.method != "POST") return notAllowed("POST");
      if (auto bad = checkJSON(r)) return *bad;
      return restore(s, m.id, r);
    case Route::kVersions:
      if (r.method != "GET") return notAllowed("GET");
      return versions(s, m.id, r);
    case Route::kVersion:
      if (r.method != "GET") return notAllowed("GET");
      return version(s, m.id, m.n);
    default:
      break;
  }
  if (r.method == "GET") return get(s, rest);
  if (r.method == "PATCH") {
    if (auto bad = checkJSON(r)) return *bad;
    // A PATCH body that has an "editors" member changes the editors; any other JSON body goes to
    // Edit as raw text.
    if (EditorsRequest e = ReadEditors(r.body); e.present) return editors(s, rest, r.actor, e);
    return written(Edit(s, rest, r.actor, std::string_view(r.body), expectedState(s, rest, r.if_match)));
  }
  if (r.method == "DELETE") {
    auto done = Remove(s, rest, r.actor, expectedState(s, rest, r.if_match));
    // 204 is sent with an empty content type and an empty body.
    if (done.ok()) return Reply{204, "", "", {}, {}};
    // A not-found error gets the fixed 404 text instead of the operation's own message.
    if (done.error().kind == core::base::ErrorKind::kNotFound) return notFound();
    return ErrorReply(done.error());
  }
  return notAllowed("GET, PATCH, DELETE");
}

Reply create(Service& s, const Request& r) {
  // create is not reached through item, so it checks the size limit itself.
  if (r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  if (auto bad = checkJSON(r)) return *bad;
  auto req = core::base::json::Read<core::analysis::NewAnalysis>(r.body);
  if (!req.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + req.error().message);
  auto made = Create(s, req->Idea, r.actor, r.remote);
  if (!made.ok()) return ErrorReply(made.error());
  Reply out{201, kJSON, std::move(made->document), {}, {}};
  // A new analysis always starts at state 1.
  out.headers.emplace_back("ETag", etag(1));
  std::string location(kApiItemPrefix);
  // Unlike escapedPath, this also escapes '/', so the id stays one path segment in Location.
  for (unsigned char c : made->analysis.ID) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      location.push_back(static_cast<char>(c));
    } else {
      location.push_back('%');
      core::base::AppendHex(location, c, true);
    }
  }
  out.headers.emplace_back("Location", location);
  return out;
}


// The requests of /v1 once the site and the token are checked.
Reply api(Service& s, const Request& r) {
  if (r.path == kApiCollection) {
    if (r.method == "GET") return list(s, r);
    if (r.method == "POST") return create(s, r);
    Reply out = ProblemReply(405, "Aadressil /v1/analyses on lubatud ainult GET ja POST.");
    out.headers.emplace_back("Allow", "GET, POST");
    return out;
  }
  if (r.path.starts_with(kApiItemPrefix)) return item(s, r, std::string_view(r.path).substr(kApiItemPrefix.size()));
  return ProblemReply(404, "Sellist aadressi teenusel ei ole.");
}

}  // namespace

// Order matters here. Operations answer first. Non-/v1 paths go to the web workspace only when
// s.web is set; otherwise they meet the site and token checks and then 404. With users configured,
// the actor becomes the user found by CheckBearer, replacing the one the request named, and the
// reply carries the actor for the access log.
Reply Handle(Service& s, const Request& r) {
  // Everything outside /v1 is the web workspace, which checks Host and Origin
  // itself and answers with pages; its sessions do not authorise the JSON API.
  if (auto ops = Operations(s, r)) return *ops;
  if (r.path != "/v1" && !r.path.starts_with("/v1/") && s.web != nullptr) return s.web(s, r);
  if (auto refused = CheckSite(s, r)) return *refused;
  std::string user;
  if (auto refused = CheckBearer(s, r, &user)) return *refused;
  if (s.users) {
    // The copy leaves the caller's request unchanged while the actor is replaced.
    Request as = r;
    as.actor = std::move(user);
    Reply out = api(s, as);
    out.actor = std::move(as.actor);
    return out;
  }
  Reply out = api(s, r);
  out.actor = r.actor;
  return out;
}

}  // namespace server
