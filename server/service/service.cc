#include "server/service/service.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/text.h"
#include "server/rules/builder.h"
#include "server/ops/operations.h"
#include "server/users/owners.h"
#include "server/service/workspace.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

constexpr std::string_view kCollection = "/v1/analyses";
// With the charset named, the HTTP layer leaves replies uncompressed: on
// loopback compressing a document costs far more than sending it.
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr std::string_view kItemPrefix = "/v1/analyses/";

std::string_view title(int status) {
  switch (status) {
    case 400: return "Vigane päring";
    case 401: return "Autentimine puudub";
    case 403: return "Keelatud";
    case 404: return "Ei leitud";
    case 405: return "Meetod pole lubatud";
    case 411: return "Pikkus puudub";
    case 412: return "Analüüs on muutunud";
    case 413: return "Päring on liiga suur";
    case 414: return "Aadress on liiga pikk";
    case 415: return "Sisu tüüp ei sobi";
    case 421: return "Vale aadress";
    case 429: return "Liiga palju päringuid";
    case 431: return "Päised on liiga suured";
    case 503: return "Teenus on hõivatud";
    case 500: return "Teenuse sisemine viga";
    default: return "Viga";
  }
}

Reply unauthorized() {
  Reply r = ProblemReply(401, "Päringul puudub kehtiv juurdepääsuvõti (Authorization: Bearer …).");
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kaalukoda\"");
  return r;
}

Reply notFound() { return ProblemReply(404, "Sellise tunnusega analüüsi ei ole."); }

Reply list(Service& s, const Request& r) {
  // The whole list is kept until the store changes: the desktop program asks
  // for it at every return to the home screen.
  std::uint64_t version = 0;
  if (r.owner.empty()) {
    auto v = s.store->Version();
    if (!v.ok()) return StoreProblem(*s.store, v.error().message);
    version = *v;
    std::lock_guard lock(s.list_mu);
    if (s.list_body && s.list_version == version) return Reply{200, kJSON, *s.list_body, {}, {}};
  }
  auto got = s.store->List(r.owner);
  if (!got.ok()) return StoreProblem(*s.store, got.error().message);
  std::string body = "[]";
  if (!got->empty()) {
    auto written = core::base::json::Write(*got);
    if (!written.ok()) return ProblemReply(500, "loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  if (r.owner.empty()) {
    std::lock_guard lock(s.list_mu);
    s.list_version = version;
    s.list_body = std::make_shared<const std::string>(body);
  }
  return Reply{200, kJSON, std::move(body), {}, {}};
}

std::string etag(std::int64_t version) { return "\"" + std::to_string(version) + "\""; }

Reply get(Service& s, std::string_view id) {
  if (id.empty()) return notFound();
  auto got = s.store->Current(id);
  if (!got.ok()) return StoreProblem(*s.store, got.error().message);
  if (!got->has_value()) return notFound();
  Reply out{200, kJSON, std::move((*got)->first), {}, {}};
  out.headers.emplace_back("ETag", etag((*got)->second));
  return out;
}

std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A header value for a problem detail: valid UTF-8, at most 100 bytes.
std::string shown(std::string_view v) {
  std::string out = core::base::text::Sanitize(v.substr(0, 100));
  return v.size() > 100 ? out + "…" : out;
}

// Whether the request comes to this service under one of its own names and
// from its own pages: a refusal otherwise. A page of another site can make
// the browser send requests here (and a name that it controls can be made to
// point here), but then either Host or Origin is not one of the service's.
std::optional<Reply> checkSite(const Service& s, const Request& r) {
  if (r.host.empty()) return ProblemReply(400, "Päringul puudub päis Host.");
  const std::string host = lower(trim(r.host));
  auto own = [&](std::string_view v) { return std::find(s.hosts.begin(), s.hosts.end(), v) != s.hosts.end(); };
  if (!own(host)) {
    std::string names;
    for (const auto& h : s.hosts) names += (names.empty() ? "" : ", ") + h;
    return ProblemReply(421, "Päise Host väärtus „" + shown(r.host) + "“ ei nimeta seda teenust; teenus vastab aadressidel " +
                                 names + " (muu nime saab lubada valikuga --allowed-host).");
  }
  if (!r.origin.empty()) {
    const std::string origin = lower(trim(r.origin));
    if (std::find(s.origins.begin(), s.origins.end(), origin) == s.origins.end()) {
      return ProblemReply(403, "Päring tuli teiselt lehelt (Origin „" + shown(r.origin) +
                                   "“); teenus täidab ainult oma lehtede ja programmide päringuid.");
    }
  }
  return std::nullopt;
}

// A refusal unless the body is declared JSON (parameters such as charset
// allowed): a form or text body, which any page may send, is never read.
std::optional<Reply> checkJSON(const Request& r) {
  std::string_view type = r.content_type;
  type = trim(type.substr(0, type.find(';')));
  if (lower(type) == "application/json") return std::nullopt;
  return ProblemReply(415, "Päringu sisu peab olema JSON: saada päis „Content-Type: application/json“.");
}

// The expected state of If-Match: nothing without the header or with "*";
// the named state, the current one when several are named and it is among
// them; otherwise 0, which no state has.
std::optional<std::int64_t> expectedState(Service& s, std::string_view id, std::string_view header) {
  header = trim(header);
  if (header.empty() || header == "*") return std::nullopt;
  std::vector<std::int64_t> named;
  while (!header.empty()) {
    std::string_view tag = trim(header.substr(0, header.find(',')));
    header.remove_prefix(std::min(header.size(), header.find(',') == std::string_view::npos ? header.size()
                                                                                             : header.find(',') + 1));
    if (tag.size() < 3 || tag.size() > 20 || tag.front() != '"' || tag.back() != '"') continue;
    std::int64_t n = 0;
    auto digits = tag.substr(1, tag.size() - 2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) named.push_back(n);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    auto current = CurrentVersion(s, id);
    if (current.ok() && current->has_value() && std::find(named.begin(), named.end(), **current) != named.end()) {
      return **current;
    }
  }
  return 0;
}

// The reply to a write: the new state and its ETag, or the problem.
Reply written(const Service& s, const Outcome& out) {
  if (out.status == 204) return Reply{204, "", "", {}, {}};
  if (out.status == 500 || out.status == 503) return StoreProblem(*s.store, out.detail);
  if (out.status != 200) {
    Reply r = ProblemReply(out.status, out.detail);
    if (out.retry_after > 0) r.headers.emplace_back("Retry-After", std::to_string(out.retry_after));
    return r;
  }
  Reply r{200, kJSON, out.document, {}, {}};
  r.headers.emplace_back("ETag", etag(out.version));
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
  std::int64_t Version = 0;
};
constexpr auto JsonFields(const RestoreBody*) {
  return std::tuple{core::base::json::F("version", &RestoreBody::Version)};
}

Reply answer(Service& s, std::string_view id, const Request& r) {
  auto body = core::base::json::Read<AnswerBody>(r.body);
  if (!body.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + body.error().message);
  if (body->QuestionID.empty()) return ProblemReply(400, "Päringu sisus puudub küsimuse tunnus (question_id).");
  return written(s, Answer(s, id, r.actor, body->QuestionID, body->Answer, expectedState(s, id, r.if_match)));
}

Reply restore(Service& s, std::string_view id, const Request& r) {
  auto body = core::base::json::Read<RestoreBody>(r.body);
  if (!body.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + body.error().message);
  if (body->Version < 1) return ProblemReply(400, "Päringu sisus puudub taastatava versiooni number (version).");
  return written(s, Restore(s, id, r.actor, body->Version, expectedState(s, id, r.if_match)));
}

// A path as an address: every byte but the unreserved ones and "/" percent-encoded.
std::string escapedPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The saved states a page at a time (kVersionsPerPage, newest first; "?enne=N"
// for those before state N); a Link header names the next older page.
Reply versions(Service& s, std::string_view id, const Request& r) {
  auto before = BeforeParam(r.query);
  if (!before.ok()) return ProblemReply(400, before.error().message);
  auto got = VersionsPage(s, id, *before);
  if (!got.ok()) return StoreProblem(*s.store, got.error().message);
  if (!got->has_value()) return notFound();
  std::string body = "[]";
  if (!(*got)->versions.empty()) {
    auto written = core::base::json::Write((*got)->versions);
    if (!written.ok()) return ProblemReply(500, "versioonide loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  Reply out{200, kJSON, std::move(body), {}, {}};
  if ((*got)->older > 0) {
    out.headers.emplace_back("Link", "<" + escapedPath(r.path) + "?enne=" + std::to_string((*got)->older) +
                                         ">; rel=\"next\"");
  }
  return out;
}

Reply version(Service& s, std::string_view id, std::string_view number) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || number.size() > 18 || ec != std::errc() || end != number.data() + number.size() || n < 1) {
    return ProblemReply(404, "Sellist versiooni ei ole.");
  }
  auto got = VersionDocument(s, id, n);
  if (!got.ok()) return StoreProblem(*s.store, got.error().message);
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
  if (!e.error.empty()) return ProblemReply(400, e.error);
  EditorsOutcome out = SetEditors(s, id, actor, e.names);
  if (out.status == 500 || out.status == 503) return StoreProblem(*s.store, out.detail);
  if (out.status != 200) return ProblemReply(out.status, out.detail);
  auto body = core::base::json::Write(EditorsReply{out.access.Owner, out.access.Editors});
  if (!body.ok()) return ProblemReply(500, "toimetajate loendit ei saa kirjutada: " + body.error().message);
  return Reply{200, kJSON, std::move(*body), {}, {}};
}

Reply notAllowed(std::string_view allow) {
  Reply out = ProblemReply(405, "Sellel aadressil on lubatud ainult " + std::string(allow) + ".");
  out.headers.emplace_back("Allow", std::string(allow));
  return out;
}

// The requests on one analysis: rest is the path after "/v1/analyses/".
Reply item(Service& s, const Request& r, std::string_view rest) {
  const bool body = r.method == "POST" || r.method == "PATCH" || r.method == "PUT";
  if (body && r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  auto suffix = [&](std::string_view tail) {
    return rest.size() > tail.size() && rest.ends_with(tail) ? rest.substr(0, rest.size() - tail.size())
                                                             : std::string_view();
  };
  if (auto id = suffix("/answers"); !id.empty()) {
    if (r.method != "POST") return notAllowed("POST");
    if (auto bad = checkJSON(r)) return *bad;
    return answer(s, id, r);
  }
  if (auto id = suffix("/restore"); !id.empty()) {
    if (r.method != "POST") return notAllowed("POST");
    if (auto bad = checkJSON(r)) return *bad;
    return restore(s, id, r);
  }
  if (auto id = suffix("/versions"); !id.empty()) {
    if (r.method != "GET") return notAllowed("GET");
    return versions(s, id, r);
  }
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    std::string_view head = rest.substr(0, slash), number = rest.substr(slash + 1);
    if (head.size() > 9 && head.ends_with("/versions") && !number.empty() &&
        number.find_first_not_of("0123456789") == std::string_view::npos) {
      if (r.method != "GET") return notAllowed("GET");
      return version(s, head.substr(0, head.size() - 9), number);
    }
  }
  if (r.method == "GET") return get(s, rest);
  if (r.method == "PATCH") {
    if (auto bad = checkJSON(r)) return *bad;
    if (EditorsRequest e = ReadEditors(r.body); e.present) return editors(s, rest, r.actor, e);
    return written(s, Edit(s, rest, r.actor, std::string_view(r.body), expectedState(s, rest, r.if_match)));
  }
  if (r.method == "DELETE") {
    Outcome out = Remove(s, rest, r.actor, expectedState(s, rest, r.if_match));
    if (out.status == 404) return notFound();
    return written(s, out);
  }
  return notAllowed("GET, PATCH, DELETE");
}

struct Pending {
  std::atomic<int>& n;
  ~Pending() { n.fetch_sub(1); }
};

Reply create(Service& s, const Request& r) {
  if (r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  if (auto bad = checkJSON(r)) return *bad;
  auto req = core::base::json::Read<core::analysis::NewAnalysis>(r.body);
  if (!req.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + req.error().message);
  Created made = Create(s, req->Idea, r.actor, r.remote);
  if (made.status != 201) {
    Reply out = ProblemReply(made.status, made.detail);
    if (made.retry_after > 0) out.headers.emplace_back("Retry-After", std::to_string(made.retry_after));
    return out;
  }
  Reply out{201, kJSON, std::move(made.document), {}, {}};
  out.headers.emplace_back("ETag", etag(1));
  std::string location(kItemPrefix);
  for (unsigned char c : made.analysis.ID) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      location.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      location += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  out.headers.emplace_back("Location", location);
  return out;
}


// The requests of /v1 once the site and the token are checked.
Reply api(Service& s, const Request& r) {
  if (r.path == kCollection) {
    if (r.method == "GET") return list(s, r);
    if (r.method == "POST") return create(s, r);
    Reply out = ProblemReply(405, "Aadressil /v1/analyses on lubatud ainult GET ja POST.");
    out.headers.emplace_back("Allow", "GET, POST");
    return out;
  }
  if (r.path.starts_with(kItemPrefix)) return item(s, r, std::string_view(r.path).substr(kItemPrefix.size()));
  return ProblemReply(404, "Sellist aadressi teenusel ei ole.");
}

}  // namespace

StoreFailure StoreFailed(const Store& store, std::string_view message) {
  if (store.Unreachable()) {
    return StoreFailure{503, "Teenus pole kättesaadav",
                        "Andmebaasiga ei saa praegu ühendust. Proovi mõne sekundi pärast uuesti.", 5};
  }
  return StoreFailure{500, std::string(title(500)), std::string(message), 0};
}

Reply StoreProblem(const Store& store, std::string_view message) {
  StoreFailure f = StoreFailed(store, message);
  Problem p{f.status, f.title, f.detail};
  auto body = core::base::json::Write(p);
  Reply out{f.status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}, {}};
  if (f.retry_after > 0) out.headers.emplace_back("Retry-After", std::to_string(f.retry_after));
  return out;
}

std::optional<Reply> CheckBearer(const Service& s, const Request& r, std::string* user) {
  if (!s.users && s.token.empty()) return std::nullopt;
  std::optional<std::string> name;
  bool ok = false;
  if (s.users) {
    Caller caller = CallerOf(*s.users, r.authorization, s.steady_seconds());
    if (caller.unreadable) return UsersUnreadable();  // failing closed: no token is taken
    if (caller.user) name = std::move(caller.user->Name);
    ok = name.has_value();
  } else {
    ok = TokenMatches(r.authorization, s.token, s.digest);
  }
  // An address over its failures is refused before its answer shows, so that
  // a right guess looks the same as a wrong one.
  const double now = s.steady_seconds();
  std::int64_t wait = s.bearer_failures.Wait(r.remote, now);
  if (wait == 0 && !ok && !r.authorization.empty()) wait = s.bearer_failures.Take(r.remote, now);
  if (wait > 0) {
    Reply out = ProblemReply(429, "Sellelt aadressilt on tulnud liiga palju vale juurdepääsuvõtmega päringuid. "
                                  "Proovi uuesti " + std::to_string(wait) + " sekundi pärast.");
    out.headers.emplace_back("Retry-After", std::to_string(wait));
    return out;
  }
  if (!ok) return unauthorized();
  if (user != nullptr && name) *user = std::move(*name);
  return std::nullopt;
}

Reply UsersUnreadable() {
  Reply out = ProblemReply(503, std::string(kUsersUnreadable) + ": teenus ei võta praegu ühtegi võtit vastu. Proovi "
                                    "mõne sekundi pärast uuesti.");
  out.headers.emplace_back("Retry-After", "1");
  return out;
}

bool Authorized(const Service& s, const Request& r) { return !CheckBearer(s, r).has_value(); }

std::optional<Reply> Admit(const Service& s, const Request& r) {
  if (auto refused = checkSite(s, r)) return refused;
  return CheckBearer(s, r);
}

Reply ProblemReply(int status, std::string_view detail) {
  Problem p{status, std::string(title(status)), std::string(detail)};
  auto body = core::base::json::Write(p);
  return Reply{status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}, {}};
}

std::optional<std::string> Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha = EVP_sha256();
  if (sha == nullptr || EVP_Digest(data.data(), data.size(), md, &len, sha, nullptr) != 1 || len != 32) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::optional<std::string> NewAnalysisID(RandomSource random) {
  std::array<unsigned char, 16> bytes{};
  if (!random(bytes)) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string id = "a-";
  for (unsigned char b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 15]);
  }
  return id;
}

bool TokenMatches(std::string_view header, std::string_view token, Digest digest) {
  // The scheme is compared in lower case (RFC 7235 makes it case-insensitive);
  // the rest is compared as digests, so that neither the content nor the
  // length of the header shows in the time taken.
  constexpr std::string_view kScheme = "bearer ";
  std::string got(header);
  for (size_t i = 0; i < got.size() && i < kScheme.size(); ++i) {
    if (got[i] >= 'A' && got[i] <= 'Z') got[i] = static_cast<char>(got[i] - 'A' + 'a');
  }
  std::string want(kScheme);
  want.append(token);
  auto a = digest(got), b = digest(want);
  if (!a || !b || a->empty() || a->size() != b->size()) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

Created Create(Service& s, std::string_view idea_text, std::string_view actor_header, std::string_view remote) {
  auto refuse = [](int status, std::string detail, std::int64_t wait = 0) {
    Created c;
    c.status = status;
    c.detail = std::move(detail);
    c.retry_after = wait;
    return c;
  };
  auto idea = CheckIdea(idea_text);
  if (!idea.ok()) return refuse(400, idea.error().message);
  if (actor_header.size() > kMaxActorBytes) {
    return refuse(400, "Päise X-Zq-Actor väärtus on liiga pikk: lubatud on kuni " + std::to_string(kMaxActorBytes) +
                           " baiti.");
  }
  if (auto c = FirstControl(actor_header, false); !c.empty()) {
    return refuse(400, "Päise X-Zq-Actor väärtuses on lubamatu juhtmärk " + c + ".");
  }
  // Refused requests take nothing from the limit: it is asked last.
  if (s.pending.fetch_add(1) >= s.max_pending) {
    s.pending.fetch_sub(1);
    return refuse(503, "Teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti.", 1);
  }
  Pending done{s.pending};
  // With users the actor is who signed the request. Otherwise it is whatever
  // the client claims: each actor of an address has the limit, and the
  // address as a whole kActorsPerAddress times it, so that inventing actors
  // gains nothing beyond that.
  const double now = Seconds(s.now());
  auto take = [&](const std::string& key, double scale) {
    return s.store->TakeCreation(key, now, scale * s.create_per_minute, scale * s.create_burst);
  };
  auto taken = s.users ? take("user:" + std::string(actor_header), 1)
                       : take("addr:" + std::string(remote) + "\nactor:" + std::string(actor_header), 1);
  if (taken.ok() && *taken == 0 && !s.users) taken = take("addr:" + std::string(remote), kActorsPerAddress);
  if (!taken.ok()) {
    StoreFailure f = StoreFailed(*s.store, taken.error().message);
    return refuse(f.status, f.detail, f.retry_after);
  }
  if (std::int64_t wait = *taken; wait > 0) {
    return refuse(429, "Liiga palju uusi analüüse lühikese aja jooksul. Proovi uuesti " + std::to_string(wait) +
                           " sekundi pärast.",
                  wait);
  }
  std::string id = s.new_id();
  if (id.empty()) return refuse(500, std::string(kNoAnalysisID));
  Created out;
  if (s.build) {
    out.analysis = s.build(*idea, std::move(id), s.now());
  } else {
    auto built = Build(*idea, std::move(id), s.now(), s.population, s.digest);
    if (!built.ok()) return refuse(500, built.error().message);
    out.analysis = std::move(built).value();
  }
  auto doc = s.store->Put(out.analysis, actor_header);  // the reply's body is the document as stored
  if (!doc.ok()) {
    StoreFailure f = StoreFailed(*s.store, doc.error().message);
    return refuse(f.status, f.detail, f.retry_after);
  }
  out.document = std::move(*doc);
  return out;
}

double Seconds(const core::base::Time& t) { return static_cast<double>(t.unix_seconds) + t.nanos * 1e-9; }

std::vector<std::string> OwnHosts(const Options& options, int port) {
  std::vector<std::string> names;
  names.push_back(options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host);
  names.push_back("localhost");
  names.insert(names.end(), options.allowed_hosts.begin(), options.allowed_hosts.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string h = lower(n);
    out.push_back(h + ":" + std::to_string(port));
    if (port == 80) out.push_back(h);  // the default port is left out of Host
  }
  // A public address's host as the browser sends it in Host.
  for (const auto& url : options.public_urls) out.push_back(url.substr(url.find("://") + 3));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ClientAddress(std::string_view peer, std::string_view forwarded,
                          const std::vector<std::string>& trusted) {
  auto isTrusted = [&](std::string_view a) { return std::find(trusted.begin(), trusted.end(), a) != trusted.end(); };
  if (!isTrusted(peer)) return std::string(peer);
  while (!forwarded.empty()) {
    size_t comma = forwarded.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    if (last.empty()) continue;
    const std::string candidate(last);
    unsigned char buf[16];
    if (inet_pton(AF_INET, candidate.c_str(), buf) != 1 && inet_pton(AF_INET6, candidate.c_str(), buf) != 1) break;
    if (!isTrusted(candidate)) return candidate;
  }
  return std::string(peer);
}

std::vector<std::string> OwnOrigins(const Options& options, int port) {
  Options local = options;
  local.public_urls.clear();
  std::vector<std::string> out;
  for (const auto& h : OwnHosts(local, port)) out.push_back("http://" + h);
  out.insert(out.end(), options.public_urls.begin(), options.public_urls.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<Service> NewService(std::unique_ptr<Store> store, const Options& options) {
  auto s = std::make_unique<Service>();
  s->store = std::move(store);
  s->hosts = OwnHosts(options, options.port);
  s->origins = OwnOrigins(options, options.port);
  s->trusted_proxies = options.trusted_proxies;
  s->create_per_minute = options.create_rate;
  s->create_burst = std::max(1, options.create_rate);
  s->write_per_minute = options.write_rate;
  s->write_burst = std::max(1, options.write_rate);
  s->max_pending = options.max_pending;
  s->bearer_failures.per_minute = kBearerFailuresPerMinute;
  s->bearer_failures.burst = kBearerFailuresPerMinute;
  s->metrics_apart = !options.metrics_host.empty();
  s->now = [] {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return core::base::FromUnix(secs.count(), static_cast<std::int32_t>(nanos.count()));
  };
  s->new_id = [] { return NewAnalysisID().value_or(""); };
  s->steady_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return s;
}

Reply Handle(Service& s, const Request& r) {
  // Everything outside /v1 is the web workspace, which checks Host and Origin
  // itself and answers with pages; its sessions do not authorise the JSON API.
  if (auto ops = Operations(s, r)) return *ops;
  if (r.path != "/v1" && !r.path.starts_with("/v1/") && s.web != nullptr) return s.web(s, r);
  if (auto refused = checkSite(s, r)) return *refused;
  std::string user;
  if (auto refused = CheckBearer(s, r, &user)) return *refused;
  if (s.users) {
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
