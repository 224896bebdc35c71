/*
 * Puts the service's request checks and its creation path together over the Store, the Limiter and
 * the builder. Admit runs CheckSite first (Host against hosts, Origin against origins) and then
 * CheckBearer, which checks a shared token or a user list and counts failed tries per address in
 * bearer_failures. Create checks its input, takes a slot of the shared pending counter, charges
 * the store's creation buckets, and then builds and stores the analysis. StoreError and WriteError
 * turn store failures into the service's errors. NewService and the OwnHosts, OwnOrigins and
 * ClientAddress helpers derive the configuration these checks compare against.
 */
#include "server/service/service.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/digest.h"
#include "core/base/text.h"
#include "server/rules/builder.h"

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// The 401 carries a Bearer challenge in WWW-Authenticate, so a client can tell that a token is
// expected.
Reply unauthorized() {
  Reply r = ProblemReply(401, "Päringul puudub kehtiv juurdepääsuvõti (Authorization: Bearer …).");
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kaalukoda\"");
  return r;
}

}  // namespace

std::string HeaderLower(std::string_view v) { return core::base::text::AsciiLower(v); }

std::string_view HeaderTrim(std::string_view v) { return core::base::text::TrimBlanks(v); }

namespace {

// A header value for a problem detail: valid UTF-8, at most 100 bytes.
std::string shown(std::string_view v) {
  // The value is cut to 100 bytes before it is sanitized, and the ellipsis is added only when
  // something was cut.
  std::string out = core::base::text::Sanitize(v.substr(0, 100));
  return v.size() > 100 ? out + "…" : out;
}

}  // namespace

std::optional<Reply> CheckSite(const Service& s, const Request& r) {
  if (r.host.empty()) return ProblemReply(400, "Päringul puudub päis Host.");
  // hosts holds lower-case "name:port" strings, so the header is trimmed and lowered before the
  // exact match.
  const std::string host = HeaderLower(HeaderTrim(r.host));
  auto own = [&](std::string_view v) { return std::find(s.hosts.begin(), s.hosts.end(), v) != s.hosts.end(); };
  if (!own(host)) {
    std::string names;
    for (const auto& h : s.hosts) names += (names.empty() ? "" : ", ") + h;
    return ProblemReply(421, "Päise Host väärtus „" + shown(r.host) + "“ ei nimeta seda teenust; teenus vastab aadressidel " +
                                 names + " (muu nime saab lubada valikuga --allowed-host).");
  }
  // A request without an Origin header passes; only an Origin that is present must be one of
  // origins.
  if (!r.origin.empty()) {
    const std::string origin = HeaderLower(HeaderTrim(r.origin));
    if (std::find(s.origins.begin(), s.origins.end(), origin) == s.origins.end()) {
      return ProblemReply(403, "Päring tuli teiselt lehelt (Origin „" + shown(r.origin) +
                                   "“); teenus täidab ainult oma lehtede ja programmide päringuid.");
    }
  }
  return std::nullopt;
}

namespace {

// Undoes the increment that Create made on the pending counter when it goes out of scope, so every
// return after admission frees its slot.
struct Pending {
  std::atomic<int>& n;
  ~Pending() { n.fetch_sub(1); }
};

}  // namespace

Error StoreError(const Store& store, const Error& e) {
  if (store.Unreachable()) {
    Error out = core::base::Unavailable("Andmebaasiga ei saa praegu ühendust. Proovi mõne sekundi pärast uuesti.");
    out.wait = 5;
    return out;
  }
  return core::base::Internal(e.message);
}

Error WriteError(const Store& store, const Error& e) {
  using core::base::ErrorKind;
  // These kinds describe the request itself, so they are passed on unchanged; only other failures
  // depend on whether the store is reachable.
  if (e.kind == ErrorKind::kInvalid || e.kind == ErrorKind::kNotFound || e.kind == ErrorKind::kConflict) return e;
  return StoreError(store, e);
}

std::optional<Reply> CheckBearer(const Service& s, const Request& r, std::string* user) {
  // With neither a user list nor a token, nothing is checked and no failure is counted.
  if (!s.users && s.token.empty()) return std::nullopt;
  std::optional<std::string> name;
  bool ok = false;
  if (s.users) {
    Caller caller = CallerOf(*s.users, r.authorization, s.steady_seconds());
    // A user list that cannot be read rejects every request here, before any failure is counted.
    if (caller.unreadable) return UsersUnreadable();  // failing closed: no token is taken
    if (caller.user) name = std::move(caller.user->Name);
    ok = name.has_value();
  } else {
    ok = TokenMatches(r.authorization, s.token, s.digest);
  }
  // An address over its failures is refused before its answer shows, so that
  // a right guess looks the same as a wrong one.
  const double now = s.steady_seconds();
  // Wait is asked even when the token is right, so an address over its limit gets 429 whatever it
  // sends. A failure is recorded only when an Authorization header was sent; a request without one
  // gets 401 and costs nothing.
  std::int64_t wait = s.bearer_failures.Wait(r.remote, now);
  if (wait == 0 && !ok && !r.authorization.empty()) wait = s.bearer_failures.Take(r.remote, now);
  if (wait > 0) {
    Reply out = ProblemReply(429, "Sellelt aadressilt on tulnud liiga palju vale juurdepääsuvõtmega päringuid. "
                                  "Proovi uuesti " + std::to_string(wait) + " sekundi pärast.");
    out.headers.emplace_back("Retry-After", std::to_string(wait));
    return out;
  }
  if (!ok) return unauthorized();
  // Only the user-list mode yields a name; with a shared token *user is left as it was.
  if (user != nullptr && name) *user = std::move(*name);
  return std::nullopt;
}

Reply UsersUnreadable() {
  Reply out = ProblemReply(503, std::string(kUsersUnreadable) + ": teenus ei võta praegu ühtegi võtit vastu. Proovi "
                                    "mõne sekundi pärast uuesti.");
  out.headers.emplace_back("Retry-After", "1");
  return out;
}

// Not a pure query: a failed check counts against the address just as it does in CheckBearer.
bool Authorized(const Service& s, const Request& r) { return !CheckBearer(s, r).has_value(); }

std::optional<Reply> Admit(const Service& s, const Request& r) {
  // The site check comes first, so requests from foreign hosts or origins never reach the failure
  // counter.
  if (auto refused = CheckSite(s, r)) return refused;
  return CheckBearer(s, r);
}

std::optional<std::string> NewAnalysisID(RandomSource random) {
  std::array<unsigned char, 16> bytes{};
  if (!random(bytes)) return std::nullopt;
  // 16 random bytes give 32 hex digits, so an ID is 34 characters long.
  return "a-" + core::base::Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool TokenMatches(std::string_view header, std::string_view token, Digest digest) {
  // The scheme is compared in lower case (RFC 7235 makes it case-insensitive);
  // the rest is compared as digests, so that neither the content nor the
  // length of the header shows in the time taken.
  constexpr std::string_view kScheme = "bearer ";
  std::string got(header);
  // Only the first 7 bytes (the scheme) are lowered, so "BEARER Ab" becomes "bearer Ab" and the
  // token keeps its case.
  for (size_t i = 0; i < got.size() && i < kScheme.size(); ++i) {
    if (got[i] >= 'A' && got[i] <= 'Z') got[i] = static_cast<char>(got[i] - 'A' + 'a');
  }
  std::string want(kScheme);
  want.append(token);
  auto a = digest(got), b = digest(want);
  // A failed or empty digest, or digests of different lengths, count as no match.
  if (!a || !b || a->empty() || a->size() != b->size()) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

Result<Created> Create(Service& s, std::string_view idea_text, std::string_view actor_header,
                       std::string_view remote) {
  // The checks follow the documented order: idea, actor length, actor characters, then the pending
  // limit, so an invalid request never takes a slot.
  auto idea = CheckIdea(idea_text);
  if (!idea.ok()) return core::base::Invalid(idea.error().message);
  if (actor_header.size() > kMaxActorBytes) {
    return core::base::Invalid("Päise X-Zq-Actor väärtus on liiga pikk: lubatud on kuni " +
                               std::to_string(kMaxActorBytes) + " baiti.");
  }
  if (auto c = FirstControl(actor_header, false); !c.empty()) {
    return core::base::Invalid("Päise X-Zq-Actor väärtuses on lubamatu juhtmärk " + c + ".");
  }
  // Refused requests take nothing from the limit: it is asked last.
  if (s.pending.fetch_add(1) >= s.max_pending) {
    s.pending.fetch_sub(1);
    return core::base::Busy("Teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti.", 1);
  }
  Pending done{s.pending};
  // A creation that the database cannot take is answered as a busy service
  // (with StoreError's detail and wait), not as the other writes' unavailable one.
  auto storeFailed = [&](const Error& e) {
    Error out = StoreError(*s.store, e);
    // Only kUnavailable is renamed to kBusy; the detail and the wait from StoreError stay as they
    // are.
    if (out.kind == core::base::ErrorKind::kUnavailable) out.kind = core::base::ErrorKind::kBusy;
    return out;
  };
  // With users the actor is who signed the request. Otherwise it is whatever
  // the client claims: each actor of an address has the limit, and the
  // address as a whole kActorsPerAddress times it, so that inventing actors
  // gains nothing beyond that.
  const double now = Seconds(s.now());
  auto take = [&](const std::string& key, double scale) {
    return s.store->TakeCreation(key, now, scale * s.create_per_minute, scale * s.create_burst);
  };
  // With users the bucket key is "user:" and the actor; without them it is
  // "addr:<remote>\nactor:<actor>", so one actor on two addresses has two buckets.
  auto taken = s.users ? take("user:" + std::string(actor_header), 1)
                       : take("addr:" + std::string(remote) + "\nactor:" + std::string(actor_header), 1);
  // The address-wide bucket is charged only after the actor's bucket granted the request. With the
  // defaults of 30 per minute and a burst of 30, an address gets 120 per minute and a burst of
  // 120.
  if (taken.ok() && *taken == 0 && !s.users) taken = take("addr:" + std::string(remote), kActorsPerAddress);
  if (!taken.ok()) return storeFailed(taken.error());
  if (std::int64_t wait = *taken; wait > 0) {
    return core::base::Limited("Liiga palju uusi analüüse lühikese aja jooksul. Proovi uuesti " +
                                   std::to_string(wait) + " sekundi pärast.",
                               wait);
  }
  // new_id returns an empty string when the random source fails (see NewService).
  std::string id = s.new_id();
  if (id.empty()) return core::base::Internal(std::string(kNoAnalysisID));
  Created out;
  // A configured build replaces the rule-based Build and cannot report failure here.
  if (s.build) {
    out.analysis = s.build(*idea, std::move(id), s.now());
  } else {
    auto built = Build(*idea, std::move(id), s.now(), s.population, s.digest);
    if (!built.ok()) return core::base::Internal(built.error().message);
    out.analysis = std::move(built).value();
  }
  auto doc = s.store->Put(out.analysis, actor_header);  // the reply's body is the document as stored
  if (!doc.ok()) return storeFailed(doc.error());
  out.document = std::move(*doc);
  return out;
}

// For example, 10 seconds and 500000000 nanos give 10.5.
double Seconds(const core::base::Time& t) { return static_cast<double>(t.unix_seconds) + t.nanos * 1e-9; }

std::vector<std::string> OwnHosts(const Options& options, int port) {
  std::vector<std::string> names;
  // An IPv6 listening address appears in Host in brackets, so "::1" becomes "[::1]".
  names.push_back(options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host);
  names.push_back("localhost");
  names.insert(names.end(), options.allowed_hosts.begin(), options.allowed_hosts.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string h = HeaderLower(n);
    out.push_back(h + ":" + std::to_string(port));
    if (port == 80) out.push_back(h);  // the default port is left out of Host
  }
  // A public address's host as the browser sends it in Host.
  for (const auto& url : options.public_urls) out.push_back(url.substr(url.find("://") + 3));
  // The list is sorted and deduplicated, so overlapping names or public URLs appear only once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ClientAddress(std::string_view peer, std::string_view forwarded,
                          const std::vector<std::string>& trusted) {
  auto isTrusted = [&](std::string_view a) { return std::find(trusted.begin(), trusted.end(), a) != trusted.end(); };
  // X-Forwarded-For is read only when the direct peer is a listed proxy; any other peer is taken
  // as the client.
  if (!isTrusted(peer)) return std::string(peer);
  while (!forwarded.empty()) {
    size_t comma = forwarded.rfind(',');
    std::string_view last = HeaderTrim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    if (last.empty()) continue;
    const std::string candidate(last);
    unsigned char buf[16];
    // The first entry that is not an IPv4 or IPv6 address stops the walk, and the peer is used
    // instead.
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
  // The burst is at least 1, even when the configured rate is 0.
  s->create_burst = std::max(1, options.create_rate);
  s->write_per_minute = options.write_rate;
  s->write_burst = std::max(1, options.write_rate);
  s->max_pending = options.max_pending;
  // The burst and the per-minute refill are both kBearerFailuresPerMinute.
  s->bearer_failures.SetRate(kBearerFailuresPerMinute, kBearerFailuresPerMinute);
  s->metrics_apart = !options.metrics_host.empty();
  s->now = core::base::Now;
  s->new_id = [] { return NewAnalysisID().value_or(""); };
  // The failure limiter runs on the monotonic steady clock, so changes to the wall clock do not
  // move its waits.
  s->steady_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return s;
}


}  // namespace server
