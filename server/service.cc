/*
 * Answers the HTTP API for analyses: Handle checks the bearer token when one is configured, then
 * routes GET and POST on the collection and GET on one item to list, create and get, answering
 * anything else with a problem document. create passes input checks, a cap on requests in progress
 * and a per-actor token bucket (Limiter) before it builds and stores an analysis. The Service
 * carries the store, the clocks and ID source NewService installs, the limiter, and a cached list
 * body shared under list_mu.
 */
#include "server/service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "core/base/text.h"
#include "server/builder.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

constexpr std::string_view kCollection = "/v1/analyses";
// With the charset named, the HTTP layer leaves replies uncompressed: on
// loopback compressing a document costs far more than sending it.
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr std::string_view kItemPrefix = "/v1/analyses/";

// Each thread has its own generator seeded from eight random_device draws, so no lock is needed;
// the ID is "a-" and 32 hex digits from two draws, lowest nibble first.
std::string randomID() {
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  static const char* hex = "0123456789abcdef";
  std::string id = "a-";
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = gen();
    for (int j = 0; j < 16; ++j, v >>= 4) id.push_back(hex[v & 15]);
  }
  return id;
}

std::string_view title(int status) {
  switch (status) {
    case 400: return "Vigane päring";
    case 401: return "Autentimine puudub";
    case 404: return "Ei leitud";
    case 405: return "Meetod pole lubatud";
    case 411: return "Pikkus puudub";
    case 413: return "Päring on liiga suur";
    case 414: return "Aadress on liiga pikk";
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
  // Only the unfiltered list is cached; a list for one owner is read afresh.
  if (r.owner.empty()) {
    // Read before listing, so if the store changes meanwhile the cached body carries the older
    // version and the next request reloads it.
    auto v = s.store->Version();
    if (!v.ok()) return ProblemReply(500, v.error().message);
    version = *v;
    std::lock_guard lock(s.list_mu);
    if (s.list_body && s.list_version == version) return Reply{200, kJSON, *s.list_body, {}};
  }
  auto got = s.store->List(r.owner);
  if (!got.ok()) return ProblemReply(500, got.error().message);
  std::string body = "[]";
  if (!got->empty()) {
    auto written = core::base::json::Write(*got);
    if (!written.ok()) return ProblemReply(500, "loendit ei saa kirjutada: " + written.error().message);
    body = std::move(*written);
  }
  if (r.owner.empty()) {
    std::lock_guard lock(s.list_mu);
    s.list_version = version;
    // The cache keeps its own copy, since body is moved into the reply.
    s.list_body = std::make_shared<const std::string>(body);
  }
  return Reply{200, kJSON, std::move(body), {}};
}

Reply get(Service& s, std::string_view id) {
  // The path ended at the prefix; the store is not asked.
  if (id.empty()) return notFound();
  auto got = s.store->Document(id);
  if (!got.ok()) return ProblemReply(500, got.error().message);
  if (!got->has_value()) return notFound();
  return Reply{200, kJSON, std::move(**got), {}};
}

// Gives back the in-progress slot whichever return create takes.
struct Pending {
  std::atomic<int>& n;
  ~Pending() { n.fetch_sub(1); }
};

Reply create(Service& s, const Request& r) {
  if (r.body.size() > kMaxBody) return ProblemReply(413, "Päringu sisu on liiga suur: lubatud on kuni 64 KiB.");
  auto req = core::base::json::Read<core::analysis::NewAnalysis>(r.body);
  if (!req.ok()) return ProblemReply(400, "Päringu sisu ei ole loetav: " + req.error().message);
  auto idea = CheckIdea(req->Idea);
  if (!idea.ok()) return ProblemReply(400, idea.error().message);

  if (r.actor.size() > kMaxActorBytes) {
    return ProblemReply(400, "Päise X-Zq-Actor väärtus on liiga pikk: lubatud on kuni " +
                                 std::to_string(kMaxActorBytes) + " baiti.");
  }
  if (auto c = FirstControl(r.actor, false); !c.empty()) {
    return ProblemReply(400, "Päise X-Zq-Actor väärtuses on lubamatu juhtmärk " + c + ".");
  }
  // Refused requests take nothing from the limit: it is asked last.
  if (s.pending.fetch_add(1) >= s.max_pending) {
    s.pending.fetch_sub(1);
    Reply out = ProblemReply(503, "Teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti.");
    out.headers.emplace_back("Retry-After", "1");
    return out;
  }
  Pending done{s.pending};
  // The prefixes keep a header value from sharing a bucket with an address of the same text.
  const std::string actor = !r.actor.empty() ? "actor:" + r.actor : "addr:" + r.remote;
  if (std::int64_t wait = s.limiter.Take(actor, s.steady_seconds()); wait > 0) {
    Reply out = ProblemReply(429, "Liiga palju uusi analüüse lühikese aja jooksul. Proovi uuesti " +
                                      std::to_string(wait) + " sekundi pärast.");
    out.headers.emplace_back("Retry-After", std::to_string(wait));
    return out;
  }
  // A builder installed in Service replaces Build.
  core::analysis::Analysis a =
      s.build ? s.build(*idea, s.new_id(), s.now()) : Build(*idea, s.new_id(), s.now(), s.population);
  auto doc = s.store->Put(a, r.actor);  // the reply's body is the document as stored
  if (!doc.ok()) return ProblemReply(500, doc.error().message);
  Reply out{201, kJSON, std::move(*doc), {}};
  std::string location(kItemPrefix);
  // Bytes outside letters, digits and -_.~ are percent-encoded in upper-case hex, e.g. a space
  // becomes %20.
  for (unsigned char c : a.ID) {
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

}  // namespace

Reply ProblemReply(int status, std::string_view detail) {
  Problem p{status, std::string(title(status)), std::string(detail)};
  auto body = core::base::json::Write(p);
  // A failed write falls back to an empty JSON object so a reply is still sent.
  return Reply{status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}};
}

// The raw 32-byte digest, or nothing when SHA-256 is unavailable or fails.
std::optional<std::string> Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha = EVP_sha256();
  if (sha == nullptr || EVP_Digest(data.data(), data.size(), md, &len, sha, nullptr) != 1 || len != 32) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool TokenMatches(std::string_view header, std::string_view token, Digest digest) {
  // The scheme is compared in lower case (RFC 7235 makes it case-insensitive);
  // the rest is compared as digests, so that neither the content nor the
  // length of the header shows in the time taken.
  constexpr std::string_view kScheme = "bearer ";
  std::string got(header);
  // Only the first seven bytes, the scheme's length, are lowered; the token keeps its case.
  for (size_t i = 0; i < got.size() && i < kScheme.size(); ++i) {
    if (got[i] >= 'A' && got[i] <= 'Z') got[i] = static_cast<char>(got[i] - 'A' + 'a');
  }
  std::string want(kScheme);
  want.append(token);
  auto a = digest(got), b = digest(want);
  // A failed or empty digest counts as no match, so every request is refused.
  if (!a || !b || a->empty() || a->size() != b->size()) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

std::int64_t Limiter::Take(const std::string& actor, double now) {
  std::lock_guard lock(mu);
  // A rate of zero or less refuses every create with a 60-second wait.
  if (per_minute <= 0) return 60;
  const double rate = per_minute / 60.0;
  // Seconds until tokens reaches 1, at least 1; at 6 per minute the rate is 0.1 per second and 0.4
  // tokens give ceil(0.6 / 0.1) = 6.
  auto wait = [&](double tokens) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - tokens) / rate)));
  };
  auto forget = [&](const std::string& key) {
    auto it = buckets.find(key);
    order.erase(it->second.place);
    buckets.erase(it);
  };
  // A little of the sweep on every call: a full bucket is the same as none.
  for (int i = 0; i < 2 && !order.empty(); ++i) {
    // order runs from least to most recently used; the sweep stops at the first bucket not yet
    // refilled to burst.
    const Bucket& oldest = buckets.find(*order.front())->second;
    if (oldest.tokens + std::max(0.0, now - oldest.at) * rate < burst) break;
    forget(*order.front());
  }
  auto it = buckets.find(actor);
  if (it == buckets.end()) {
    // With burst below 1 a new actor could never hold a whole token.
    if (burst < 1) return wait(burst);
    while (!order.empty() && buckets.size() >= std::max<size_t>(1, max_actors)) forget(*order.front());
    // A new actor starts full and spends one token at once.
    it = buckets.try_emplace(actor, Bucket{burst - 1, now, {}}).first;
    it->second.place = order.insert(order.end(), &it->first);
    return 0;
  }
  Bucket& b = it->second;
  // Refill is capped at burst and ignores a clock that went backwards.
  b.tokens = std::min(burst, b.tokens + std::max(0.0, now - b.at) * rate);
  b.at = now;
  order.splice(order.end(), order, b.place);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return wait(b.tokens);
}

std::unique_ptr<Service> NewService(std::unique_ptr<Store> store, const Options& options) {
  auto s = std::make_unique<Service>();
  s->store = std::move(store);
  s->limiter.per_minute = options.create_rate;
  // With create_rate 0 Take refuses before the burst matters.
  s->limiter.burst = std::max(1, options.create_rate);
  s->max_pending = options.max_pending;
  // Splits the system clock into whole seconds and the remaining nanoseconds.
  s->now = [] {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return core::base::FromUnix(secs.count(), static_cast<std::int32_t>(nanos.count()));
  };
  s->new_id = randomID;
  // The steady clock keeps wall-time changes from refilling or draining buckets.
  s->steady_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return s;
}

Reply Handle(Service& s, const Request& r) {
  // Checked before routing, so without a token even unknown paths answer 401.
  if (!s.token.empty() && !TokenMatches(r.authorization, s.token, s.digest)) return unauthorized();
  if (r.path == kCollection) {
    if (r.method == "GET") return list(s, r);
    if (r.method == "POST") return create(s, r);
    Reply out = ProblemReply(405, "Aadressil /v1/analyses on lubatud ainult GET ja POST.");
    out.headers.emplace_back("Allow", "GET, POST");
    return out;
  }
  if (r.path.starts_with(kItemPrefix)) {
    // The ID is everything after the prefix as given, slashes included.
    if (r.method == "GET") return get(s, std::string_view(r.path).substr(kItemPrefix.size()));
    Reply out = ProblemReply(405, "Analüüsi aadressil on lubatud ainult GET.");
    out.headers.emplace_back("Allow", "GET");
    return out;
  }
  return ProblemReply(404, "Sellist aadressi teenusel ei ole.");
}

}  // namespace server
