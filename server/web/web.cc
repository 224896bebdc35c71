/*
 * Serves the HTML workspace. Handle checks the Host header, serves built-in static files and
 * resolves the request's session. It then checks the Origin and form token of every POST, sends
 * visitors who lack a needed sign-in to the sign-in page, and routes the rest to the home page,
 * the analysis pages and their forms, or sign-out. Pages come from the pure functions of pages.h,
 * fed with records loaded from the store. Writes go through Answer, Edit, Restore and SetEditors
 * and end in a 303 or in the same page again with the refusal beside its form. Install must run
 * before Handle, since visitors' form tokens are HMACs under the form key it sets.
 */
#include "server/web/web.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "report/document/document.h"
#include "report/sections/sections.h"
#include "server/api/problem.h"
#include "server/web/html.h"
#include "server/web/offer.h"
#include "server/web/pages.h"
#include "server/web/static.h"
#include "server/service/editors.h"
#include "server/routes/routes.h"
#include "server/service/workspace.h"
#include "server/users/owners.h"

namespace server::web {
namespace {

using core::analysis::Analysis;
using core::base::Result;
namespace text = core::base::text;

// The content type of every reply built by page and seeOther.
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr std::string_view kPrefix = kPagePrefix;
constexpr std::string_view kSignIn = kSignInPath;
constexpr std::string_view kSignOut = "/valju";
// Refusal for a POST whose Origin is foreign or whose csrf field does not equal the session's
// token.
constexpr std::string_view kCsrfRefused =
    "Vormi ei saa vastu võtta: selle turvatunnus puudub või on aegunud. Ava leht uuesti ja proovi veel kord.";

// Shown on the sign-in page when the store declines to keep one more session.
constexpr std::string_view kSessionsFull =
    "Sisse on loginud liiga palju kasutajaid ja uut seanssi ei saa praegu luua. Proovi mõne minuti pärast uuesti.";

// The headers of every reply of the workspace.
void secure(Reply& out) {
  // No script is allowed at all, and styles and images only from this origin, which suits pages
  // with no inline script or style; forms may post only here, and no site may frame the pages.
  out.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                           "base-uri 'none'; frame-ancestors 'none'");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // "same-origin", not "no-referrer": under "no-referrer" a browser sends "Origin: null"
  // with every form post, and the workspace refuses posts without its own origin.
  out.headers.emplace_back("Referrer-Policy", "same-origin");
  out.headers.emplace_back("X-Frame-Options", "DENY");
}

// A whole HTML page with the given status; afterWrite passes refusal statuses such as 400 or 409
// through here.
Reply page(int status, std::string body) {
  Reply out{status, kHTML, std::move(body), {}, {}};
  // Pages carry the session's form token and change with every write.
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

Reply seeOther(std::string location) {
  // A 303 makes the browser fetch the location with GET, so reloading after a form post does not
  // send the form again.
  Reply out{303, kHTML, "", {}, {}};
  out.headers.emplace_back("Location", std::move(location));
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

Reply notFound() { return page(404, NotFoundPage()); }

// While the users file cannot be read no one is let in (see UsersUnreadable).
Reply unreadable() {
  // Retry-After of one second suggests the users file may be readable again soon; Handle and
  // signIn both answer this way.
  Reply out = page(503, ProblemPage("Teenus pole kättesaadav", std::string(kUsersUnreadable) +
                                                                   ". Proovi mõne sekundi pärast uuesti."));
  out.headers.emplace_back("Retry-After", "1");
  return out;
}

Reply problem(int status, std::string_view title, std::string_view detail) {
  return page(status, ProblemPage(title, detail));
}

// The page of a domain error: the status, title and detail of ProblemOf.
Reply failed(const core::base::Error& e) {
  // A retry_after of 0 means no Retry-After header is added.
  ErrorAnswer a = ProblemOf(e);
  Reply out = problem(a.status, a.title, a.detail);
  if (a.retry_after > 0) out.headers.emplace_back("Retry-After", std::to_string(a.retry_after));
  return out;
}

// The page for a store call that failed with message (see StoreError).
Reply storeFailed(const Service& s, std::string_view message) {
  // The message is wrapped as an internal error; StoreError, given the store, picks the error
  // whose answer failed then shows.
  return failed(StoreError(*s.store, core::base::Internal(std::string(message))));
}

// The value of cookie name in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name) {
  // Takes one ';'-separated pair at a time and returns the value of the first pair whose name
  // equals name exactly. For "a=1; sid=ab" and name "sid", the second part loses its leading space
  // and yields "ab". A pair without '=' is skipped.
  while (!header.empty()) {
    std::string_view part = header.substr(0, header.find(';'));
    // For the last pair find gives npos, so part is the whole rest; the min keeps remove_prefix
    // from going past the end.
    header.remove_prefix(std::min(part.size() + 1, header.size()));
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return "";
}

bool equalTokens(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. An empty token never matches, so
  // a session whose Csrf came out empty refuses every POST.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The resolved session: id is the cookie value or a new one; issued asks Handle to send it as a
// new cookie; stored says DropSession has a row to remove on sign-out or sign-in.
struct Current {
  std::string id;
  Session session;
  bool issued = false;  // a new cookie goes with the reply
  bool stored = false;  // a signed-in session kept in the store
};

// True for a cookie value as RandomHex(32) makes it.
bool wellFormed(std::string_view v) {
  // RandomHex(32) gives 64 lowercase hex digits, two per byte.
  return core::base::IsLowerHex(v, 64);
}

// The request's session: with a key to sign in with, the signed-in session its
// cookie names; otherwise a visitor's, which costs no storage: its cookie is a
// random value (a new one when the request has none) and its form token that
// value's FormToken. The store's message when it cannot be read.
core::base::Result<Current> session(Service& s, const Request& r, bool needsKey) {
  std::string id = cookieValue(r.cookie, kCookie);
  // The store is only consulted when the service needs a key; otherwise every request gets a
  // visitor session.
  if (needsKey && !id.empty()) {
    auto got = s.store->GetSession(id, Seconds(s.now()));
    if (!got.ok()) return got.error();
    // A user taken out of the users file has no session from then on.
    const bool gone = got->has_value() && s.users && (*got)->SignedIn &&
                      !HasUser(*s.users, (*got)->User, s.steady_seconds());
    // A session whose user has been removed is deleted from the store, and the request falls
    // through to a visitor session without a sign-in.
    if (gone) {
      if (auto dropped = s.store->DropSession(id); !dropped.ok()) return dropped.error();
    } else if (got->has_value()) {
      return Current{id, std::move(**got), false, true};
    }
  }
  // A missing or malformed cookie is replaced, so every form token derives from a value shaped
  // like one this service makes. A well-formed id that the store does not know is kept as the
  // visitor's id and not sent again.
  const bool issued = !wellFormed(id);
  if (issued) id = RandomHex(32);
  // The visitor is SignedIn only when no key is needed, and has no user and no expiry. Its token
  // is recomputed from the cookie on each request, so nothing is stored.
  Session visitor{FormToken(s.web_state->form_key, id), !needsKey, "", 0};
  return Current{std::move(id), std::move(visitor), issued, false};
}

std::string lowerTrim(std::string_view v) { return text::AsciiLower(text::TrimSpace(v)); }

// The session cookie; Secure when the request came through an https public address.
void setCookie(const Service& s, const Request& r, Reply& out, std::string_view id) {
  const bool https =
      std::find(s.origins.begin(), s.origins.end(), "https://" + lowerTrim(r.host)) != s.origins.end();
  // SameSite=Strict keeps browsers from sending the cookie with requests started from other sites;
  // HttpOnly hides it from page script.
  out.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + std::string(id) +
                                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(static_cast<long>(kSessionSeconds)) +
                                             (https ? "; Secure" : ""));
}

// True when Host names this service (one of Service::hosts).
bool ownHost(const Service& s, const Request& r) {
  // The trimmed, lowercased Host is compared as a whole string, so a port in Host must also appear
  // in hosts.
  const std::string host = lowerTrim(r.host);
  return std::find(s.hosts.begin(), s.hosts.end(), host) != s.hosts.end();
}

// True when the request's Origin, if it has one, is this service's own.
bool ownOrigin(const Service& s, const Request& r) {
  // A POST without Origin passes this check but still needs the matching form token in Handle.
  if (r.origin.empty()) return true;
  const std::string origin = lowerTrim(r.origin);
  return std::find(s.origins.begin(), s.origins.end(), origin) != s.origins.end();
}

// ---------------------------------------------------------------------------
// Analyses

struct Loaded {
  // 200 when a is filled. 404 for no such analysis. 500 both when the store fails and when its
  // JSON cannot be read.
  int status = 200;  // 404 or 500 when there is no analysis
  std::string detail;
  Analysis a;
  // Set only for store failures, which go through storeFailed; unreadable JSON is shown as an
  // internal error with its detail.
  bool store_failed = false;  // the store could not give it
};

// Reads the stored JSON document and parses it into an Analysis.
Loaded load(Service& s, std::string_view id) {
  Loaded l;
  auto got = s.store->Document(id);
  if (!got.ok()) return {500, got.error().message, {}, true};
  if (!got->has_value()) return {404, "", {}};
  auto a = core::base::json::Read<Analysis>(**got);
  if (!a.ok()) return {500, "Analüüsi ei saa lugeda: " + a.error().message, {}};
  l.a = std::move(*a);
  return l;
}

// The whole string must be a base-10 integer. "12a", "", " 12" and "+12" give nullopt, and so does
// a value beyond int64, which from_chars reports as out of range.
std::optional<std::int64_t> number(std::string_view v) {
  std::int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Takes its argument by value so the commas can be replaced in place. For example, " 0,12 "
// becomes 0.12 and "1e3" becomes 1000. Empty input, trailing text, and the infinities or NaN that
// from_chars accepts all give nullopt.
std::optional<double> decimal(std::string v) {
  // A decimal comma is taken as a point ("0,12").
  for (char& c : v)
    if (c == ',') c = '.';
  std::string_view t = text::TrimSpace(v);
  double x = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(x)) return std::nullopt;
  return x;
}

// The central values at the horizon by scenario id.
std::map<std::string, double> centrals(const Analysis& a) {
  // Empty when the analysis has no result, so every figure then lacks a Before or After.
  std::map<std::string, double> out;
  if (a.Result)
    for (const auto& s : a.Result->Scenarios) out[s.ID] = s.End.Central;
  return out;
}

// What saved state n of analysis id changed against state n − 1.
std::optional<Change> changeOf(Service& s, std::string_view id, std::int64_t n, const Analysis& current) {
  // The entry numbered n must be among those returned for n + 1 and 1; without it there is no
  // change to show, and the page appears without one.
  auto versions = s.store->StatesBefore(id, n + 1, 1);
  if (!versions.ok() || !versions->has_value()) return std::nullopt;
  Change ch;
  ch.Number = n;
  bool found = false;
  for (const Version& v : **versions)
    if (v.Number == n) ch.Text = v.Change, found = true;
  if (!found) return std::nullopt;
  // Any state that is missing or unreadable counts as absent, so a broken old state only drops
  // figures and never fails the page; a k below 1 has no state.
  auto readState = [&](std::int64_t k) -> std::optional<Analysis> {
    if (k < 1) return std::nullopt;
    auto doc = VersionDocument(s, id, k);
    if (!doc.ok() || !doc->has_value()) return std::nullopt;
    auto a = core::base::json::Read<Analysis>(**doc);
    if (!a.ok()) return std::nullopt;
    return std::move(*a);
  };
  std::optional<Analysis> after = readState(n);
  // When state n cannot be read, the analysis just loaded stands in for it.
  const Analysis& now = after ? *after : current;
  std::optional<Analysis> before = readState(n - 1);
  auto b = before ? centrals(*before) : std::map<std::string, double>{};
  auto c = centrals(now);
  // Scenarios of the later state come first, each paired by id with its earlier value; scenarios
  // found only in the earlier state follow, with no After. Before {a:1, b:2} and after {a:1.5,
  // c:3} give a 1→1.5, c none→3, b 2→none.
  if (now.Result)
    for (const auto& sr : now.Result->Scenarios) {
      FigureChange f{sr.Name, std::nullopt, sr.End.Central};
      if (auto it = b.find(sr.ID); it != b.end()) f.Before = it->second;
      ch.Figures.push_back(std::move(f));
    }
  if (before && before->Result)
    for (const auto& sr : before->Result->Scenarios)
      if (!c.contains(sr.ID)) ch.Figures.push_back({sr.Name, sr.End.Central, std::nullopt});
  return ch;
}

Context context(Service& s, std::string_view id, const Current& c, const Form& query, const Analysis& a) {
  Context ctx;
  ctx.Csrf = c.session.Csrf;
  ctx.User = c.session.User;
  if (auto v = CurrentVersion(s, id); v.ok() && v->has_value()) ctx.Version = **v;
  // "?muudetud=N", as afterWrite redirects with it, selects the change shown; a non-number or N ≤
  // 0 is ignored.
  if (auto m = Value(query, "muudetud")) {
    if (auto n = number(*m); n && *n > 0) ctx.Change = changeOf(s, id, *n, a);
  }
  return ctx;
}

// With given, from afterWrite, the refusal's Error, ErrorFor and Typed are kept, while Csrf, User
// and Version are taken from the session and the store as usual. The change query is not read in
// that case.
Reply analysisPage(Service& s, std::string_view id, Tab tab, const Current& c, const Form& query, Context* given,
                   int status) {
  Loaded l = load(s, id);
  if (l.status == 404) return notFound();
  if (l.store_failed) return storeFailed(s, l.detail);
  if (l.status != 200) return problem(500, "Teenuse sisemine viga", l.detail);
  Context ctx = given ? *given : context(s, id, c, query, l.a);
  if (given) {
    ctx.Csrf = c.session.Csrf;
    ctx.User = c.session.User;
    if (auto v = CurrentVersion(s, id); v.ok() && v->has_value()) ctx.Version = **v;
  }
  switch (tab) {
    case Tab::kHypothesis: return page(status, HypothesisPage(l.a, ctx));
    case Tab::kScenarios: return page(status, ScenariosPage(l.a, ctx));
    case Tab::kImpacts: return page(status, ImpactsPage(l.a, ctx));
    case Tab::kExport: return page(status, ExportPage(l.a, ctx));
    case Tab::kHistory: {
      // A page of kVersionsPerPage states; "?enne=N" the ones before state N.
      std::optional<std::int64_t> before;
      // "enne" must be an integer of at least 1; other values are refused with 400 instead of
      // being ignored.
      if (auto raw = Value(query, "enne")) {
        auto n = number(*raw);
        if (!n || *n < 1) {
          return problem(400, "Vigane päring", "Parameeter „enne“ peab olema versiooni number (täisarv alates 1).");
        }
        before = *n;
      }
      auto got = VersionsPage(s, id, before);
      if (!got.ok()) return storeFailed(s, got.error().message);
      if (!got->has_value()) return notFound();
      // Owner and editors are only known on a service with users. CanChange needs the signed-in
      // user to be found and to hold Right::kEditors on this analysis.
      if (s.users) {
        auto access = s.store->AccessOf(id);
        if (!access.ok()) return storeFailed(s, access.error().message);
        if (!access->has_value()) return notFound();
        auto me = FindUserNamed(*s.users, c.session.User, s.steady_seconds());
        ctx.Sharing = Sharing{(*access)->Owner, (*access)->Editors,
                              me && Allowed(**access, me->Name, me->Admin, Right::kEditors)};
      }
      HistoryPages pages;
      pages.Older = (*got)->older;
      // There is a newer page only when the list starts below the current version. With P states a
      // page and current version V, "enne=N" links to N + P when that is at most V, and otherwise
      // to 0, meaning the newest page.
      if (before && *before <= ctx.Version) {
        pages.HasNewer = true;
        pages.Newer = *before + kVersionsPerPage <= ctx.Version ? *before + kVersionsPerPage : 0;
      }
      return page(status, HistoryPage(l.a, (*got)->versions, ctx, pages));
    }
  }
  // Reached only for a value outside the enum's five tabs.
  return notFound();
}

Reply exportFile(Service& s, std::string_view id, std::string_view ext) {
  // The analysis is parsed even for JSON, so a document that cannot be read gives 500 in every
  // format.
  Loaded l = load(s, id);
  if (l.status == 404) return notFound();
  if (l.store_failed) return storeFailed(s, l.detail);
  if (l.status != 200) return problem(500, "Teenuse sisemine viga", l.detail);
  Reply out;
  if (ext == "json") {
    auto doc = s.store->Document(id);
    if (!doc.ok()) return storeFailed(s, doc.error().message);
    if (!doc->has_value()) return problem(500, "Teenuse sisemine viga", "Analüüsi ei saa lugeda.");
    // JSON export is the stored document as it stands, fetched again from the store.
    out = Reply{200, "application/json; charset=utf-8", std::move(**doc), {}, {}};
  } else {
    using report::document::Format;
    Format f;
    if (ext == "html") f = Format::kHtml;
    else if (ext == "md") f = Format::kMarkdown;
    else if (ext == "csv") f = Format::kCsv;
    else if (ext == "xlsx") f = Format::kXlsx;
    else return notFound();
    auto body = report::document::Render(l.a, f);
    if (!body.ok()) return problem(500, "Eksport ei õnnestunud", body.error().message);
    out = Reply{200, std::string(report::document::MediaType(f)), std::move(*body), {}, {}};
  }
  // At this point ext is one of json, html, md, csv or xlsx, so the file name comes from a fixed
  // set.
  out.headers.emplace_back("Content-Disposition", "attachment; filename=\"analuus." + std::string(ext) + "\"");
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

Reply staticFile(const Request& r) {
  // The name after the prefix must match a built-in file exactly; an unknown name is 404 before
  // the method is checked.
  const StaticFile* f = FindStatic(std::string_view(r.path).substr(kStaticPrefix.size()));
  if (f == nullptr) return notFound();
  if (r.method != "GET") return problem(405, "Meetod pole lubatud", "Staatilisi faile saab ainult lugeda.");
  Reply out{200, std::string(f->Type), std::string(f->Body), {}, {}};
  out.headers.emplace_back("ETag", "\"" + std::string(f->Tag) + "\"");
  // Files may be cached publicly for a day; their addresses carry their version, per StyleAddress
  // and IconAddress.
  out.headers.emplace_back("Cache-Control", "public, max-age=86400");
  return out;
}

// ---------------------------------------------------------------------------
// Forms

Reply createForm(Service& s, const Request& r, const Current& c, const Form& form) {
  Home h;
  h.Csrf = c.session.Csrf;
  h.User = c.session.User;
  h.Population = s.population.meta;
  h.Idea = Value(form, "idee").value_or("");
  // A refusal shows the home page again, with the message and the typed idea. If the list cannot
  // be read, the page shows no analyses rather than failing.
  auto refuse = [&](int status, std::string message) {
    h.Error = std::move(message);
    if (auto list = s.store->List(""); list.ok()) h.List = std::move(*list);
    return page(status, HomePage(h));
  };
  // The desktop program's rule and words first, then the service's own checks.
  auto trimmed = core::analysis::TrimIdea(h.Idea);
  if (!trimmed.ok()) return refuse(400, trimmed.error().message);
  // Beyond the shared rule of TrimIdea, a trimmed idea longer than kMaxIdeaChars is refused, and
  // the message gives the current count.
  if (size_t n = text::CountChars(*trimmed); n > core::analysis::kMaxIdeaChars) {
    return refuse(400, std::string(core::analysis::kIdeaTooLong) + ", praegu " + report::Num(static_cast<double>(n)) +
                           ".");
  }
  // Create receives the idea as typed, not trimmed, along with the user, which is empty for
  // visitors, and the remote address.
  auto made = Create(s, h.Idea, c.session.User, r.remote);
  if (!made.ok()) {
    ErrorAnswer a = ProblemOf(made.error());
    Reply out = refuse(a.status, a.detail);
    if (a.retry_after > 0) out.headers.emplace_back("Retry-After", std::to_string(a.retry_after));
    return out;
  }
  // The new analysis opens on its hypothesis page.
  return seeOther(PageAddress(made->analysis.ID, Tab::kHypothesis));
}

std::optional<std::int64_t> expected(const Form& form) {
  auto v = Value(form, "versioon");
  // A missing, empty or non-numeric "versioon" gives nullopt and is passed to the write like that.
  if (!v || v->empty()) return std::nullopt;
  return number(*v);
}

// A write's outcome: 303 to the page with what changed, or the page again with the message.
Reply afterWrite(Service& s, std::string_view id, Tab tab, const Current& c, const Result<Saved>& out,
                 std::string_view form_name, std::string typed) {
  // On success the redirect carries the saved state's number, which context turns into the change
  // shown on the page.
  if (out.ok()) return seeOther(PageAddress(id, tab) + "?muudetud=" + std::to_string(out->version));
  const ErrorAnswer a = ProblemOf(out.error());
  // Server-side failures get a problem page instead of the form, since retyping the form cannot
  // help.
  if (a.status == 500 || a.status == 503) return failed(out.error());
  Context ctx;
  ctx.Error = a.detail.empty() ? std::string("Muudatust ei saanud salvestada.") : a.detail;
  ctx.ErrorFor = std::string(form_name);
  ctx.Typed = std::move(typed);
  // The same tab is shown again with the refusal's status and no query, so the error sits beside
  // the form named form_name.
  Reply shown = analysisPage(s, id, tab, c, {}, &ctx, a.status);
  if (a.retry_after > 0) shown.headers.emplace_back("Retry-After", std::to_string(a.retry_after));
  return shown;
}

// The assumptions form as the patch of Edit: only what differs from the
// analysis, so that unchanged assumptions keep their provenance. An Estonian
// reason when a value is not a number.
struct FormPatch {
  // Only the parts that differ are set; the rest stay as the patch leaves them.
  server::Patch patch;
  // Only the last non-number error is kept, since each later one overwrites it.
  std::string error;
  // True while no field differs from the analysis.
  bool empty = true;
};

FormPatch readPatch(const Analysis& a, const Form& form) {
  FormPatch p;
  auto assumption = [&](const core::scenario::Assumption& as, const std::string& name, AssumptionEdit& edit) {
    const double k = UnitScale(as.Unit);
    // Covers both the value and its half width. Each field is named name.value or name.half; into
    // points at the edit's field to fill.
    for (auto [part, current, into] : {std::tuple{"value", as.Value, &edit.Value}, {"half", as.Half, &edit.Half}}) {
      auto raw = Value(form, name + "." + part);
      // What the form showed comes back unchanged: the assumption stays as it is.
      if (!raw || text::TrimSpace(*raw) == FormNumber(current * k)) continue;
      auto v = decimal(*raw);
      if (!v) {
        p.error = "„" + (as.Title.empty() ? as.Key : as.Title) + "“: " +
                  (std::string_view(part) == "value" ? "väärtus" : "poollaius") + " ei ole arv.";
        continue;
      }
      // A typed value that gives exactly the stored value once divided by k changes nothing
      // either.
      if (*v / k == current) continue;
      *into = *v / k;
      p.empty = false;
    }
  };
  assumption(a.Prevalence, "prevalence", p.patch.Prevalence);
  assumption(a.Trend, "trend", p.patch.Trend);
  if (auto raw = Value(form, "horizon")) {
    // The horizon must be a whole number of years. Spaces around it are allowed, but not a decimal
    // point.
    auto n = number(text::TrimSpace(*raw));
    if (!n) {
      p.error = "Ajahorisont peab olema täisarv aastaid.";
    } else if (*n != a.Horizon) {
      p.patch.Horizon = *n;
      p.empty = false;
    }
  }
  for (const auto& sc : a.Scenarios) {
    ScenarioEdit edit;
    const bool before = p.empty;
    // p.empty is reset for each scenario, so an edit is added only for scenarios where something
    // differs; the outer state is saved in before.
    p.empty = true;
    assumption(sc.Effect, "scenario." + sc.ID + ".effect", edit.Effect);
    assumption(sc.Compliance, "scenario." + sc.ID + ".compliance", edit.Compliance);
    if (!p.empty) p.patch.Scenarios[sc.ID] = edit;
    // After the loop, p.empty is true only if neither the shared assumptions nor any scenario
    // changed.
    p.empty = p.empty && before;
  }
  return p;
}

// An answer to a question; an empty answer to a question the page shows is refused.
Reply postAnswer(Service& s, std::string_view id, const Current& c, const Analysis& a, const Form& form,
                 const std::string& actor) {
  // A missing field counts as empty; an unknown qid is left for Answer to judge.
  const std::string qid = Value(form, "kusimus").value_or("");
  const std::string answer = Value(form, "vastus").value_or("");
  bool known = false;
  for (const auto& q : a.Questions) known = known || q.ID == qid;
  // An empty answer to a question on the page is refused here without a write, and the typed text
  // is kept.
  const Result<Saved> out = text::TrimSpace(answer).empty() && known
                                ? Result<Saved>(core::base::Invalid("Kirjuta vastus enne salvestamist."))
                                : Answer(s, id, actor, qid, answer, expected(form));
  // A refusal about a question the page no longer shows goes to the top of the page.
  return afterWrite(s, id, Tab::kHypothesis, c, out, known ? qid : "", answer);
}

// The offered value beside an answer set as the assumption.
Reply postOffer(Service& s, std::string_view id, const Current& c, const Analysis& a, const Form& form,
                const std::string& actor) {
  // The offer beside an answer, worked out again from the state the form was sent against.
  const std::string qid = Value(form, "kusimus").value_or("");
  // The offer is recomputed from the analysis as it is now. If the question is gone or OfferFor
  // gives nothing, the prepared refusal stands.
  std::optional<Offer> offer;
  for (const auto& q : a.Questions)
    if (q.ID == qid) offer = OfferFor(a, q);
  Result<Saved> out = core::base::Invalid(
      "Vastusest ei saa enam eeldust seada: vastus on muutunud või eeldus juba kasutab seda väärtust.");
  if (offer) {
    AssumptionEdit e;
    e.Value = offer->Value;
    e.Basis = offer->Basis;
    server::Patch p;
    // An offer whose Key matches none of the four leaves the patch empty, and Edit is still called
    // with it.
    if (offer->Key == "prevalence") p.Prevalence = e;
    if (offer->Key == "trend") p.Trend = e;
    if (offer->Key == "effect") p.Scenarios[offer->Scenario].Effect = e;
    if (offer->Key == "compliance") p.Scenarios[offer->Scenario].Compliance = e;
    out = Edit(s, id, actor, p, expected(form));
  }
  // The refusal goes to the offer's own form, "eeldus-" plus the question id.
  return afterWrite(s, id, Tab::kHypothesis, c, out, "eeldus-" + qid, "");
}

// The scenario page's assumptions form.
Reply postAssumptions(Service& s, std::string_view id, const Current& c, const Analysis& a, const Form& form,
                      const std::string& actor) {
  FormPatch p = readPatch(a, form);
  // A form that changes nothing and has no error returns to the page without a write or a version.
  if (p.error.empty() && p.empty) return seeOther(PageAddress(id, Tab::kScenarios));
  const Result<Saved> out =
      !p.error.empty() ? Result<Saved>(core::base::Invalid(p.error)) : Edit(s, id, actor, p.patch, expected(form));
  return afterWrite(s, id, Tab::kScenarios, c, out, "eeldused", "");
}

// The editors of the analysis.
Reply postEditors(Service& s, std::string_view id, const Current& c, const Form& form, const std::string& actor) {
  // Names separated by spaces, commas or lines (a user name has none of them).
  const std::string typed = Value(form, "toimetajad").value_or("");
  std::vector<std::string> names;
  std::string word;
  // The appended space flushes the last word. "anna, bert\nc" gives anna, bert and c, and runs of
  // separators give no empty names. An empty field gives an empty list.
  for (char ch : typed + " ") {
    if (ch == ' ' || ch == ',' || ch == '\n' || ch == '\r' || ch == '\t' || ch == ';') {
      if (!word.empty()) names.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  auto set = SetEditors(s, id, actor, names);
  // A successful editor change redirects without "?muudetud", as it yields no saved state.
  if (set.ok()) return seeOther(PageAddress(id, Tab::kHistory));
  return afterWrite(s, id, Tab::kHistory, c, set.error(), "toimetajad", typed);
}

// Restoring an earlier version.
Reply postRestore(Service& s, std::string_view id, const Current& c, const Form& form, const std::string& actor) {
  // A missing or non-integer "n" is refused before Restore is called.
  auto n = number(Value(form, "n").value_or(""));
  const Result<Saved> out = !n ? Result<Saved>(core::base::Invalid("Taastatava versiooni number puudub."))
                               : Restore(s, id, actor, *n, expected(form));
  return afterWrite(s, id, Tab::kHistory, c, out, "taasta", "");
}

Reply analysisRoute(Service& s, const Request& r, const Current& c, std::string_view rest, const Form& query) {
  // rest: "{id}/{page}" with the id percent-decoded (it may hold "/").
  if (size_t at = rest.rfind("/eksport/analuus."); at != std::string_view::npos) {
    if (r.method != "GET") return problem(405, "Meetod pole lubatud", "Eksporti saab ainult alla laadida.");
    return exportFile(s, rest.substr(0, at), rest.substr(at + std::string_view("/eksport/analuus.").size()));
  }
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    // /analuus/{id}: its first page.
    if (r.method != "GET" || rest.empty()) return notFound();
    // Only existence is checked. An analysis whose JSON cannot be read is still redirected, and
    // its page then shows the error.
    Loaded l = load(s, rest);
    if (l.status == 404) return notFound();
    if (l.store_failed) return storeFailed(s, l.detail);
    return seeOther(PageAddress(rest, Tab::kHypothesis));
  }
  // The last '/' splits the id from the page name: "a/b/hupotees" gives id "a/b" and page
  // "hupotees".
  std::string_view id = rest.substr(0, slash), name = rest.substr(slash + 1);
  if (id.empty()) return notFound();
  if (r.method == "GET") {
    if (name == "hupotees") return analysisPage(s, id, Tab::kHypothesis, c, query, nullptr, 200);
    if (name == "stsenaariumid") return analysisPage(s, id, Tab::kScenarios, c, query, nullptr, 200);
    if (name == "mojud") return analysisPage(s, id, Tab::kImpacts, c, query, nullptr, 200);
    if (name == "ajalugu") return analysisPage(s, id, Tab::kHistory, c, query, nullptr, 200);
    if (name == "eksport") return analysisPage(s, id, Tab::kExport, c, query, nullptr, 200);
    // "/analuus/{id}/" leads to the hypothesis page.
    if (name.empty()) return seeOther(PageAddress(id, Tab::kHypothesis));
    return notFound();
  }
  if (r.method != "POST") return problem(405, "Meetod pole lubatud", "Sellel aadressil on lubatud GET ja POST.");
  // Unknown form names are 404 before the analysis is loaded.
  if (name != "vastus" && name != "eeldus" && name != "eeldused" && name != "taasta" && name != "toimetajad") {
    return notFound();
  }
  Loaded l = load(s, id);
  if (l.status == 404) return notFound();
  if (l.store_failed) return storeFailed(s, l.detail);
  if (l.status != 200) return problem(500, "Teenuse sisemine viga", l.detail);
  const Form form = ParseForm(r.body);
  // Writes by visitors without a user are credited to "veeb".
  const std::string actor = c.session.User.empty() ? std::string("veeb") : c.session.User;
  if (name == "vastus") return postAnswer(s, id, c, l.a, form, actor);
  if (name == "eeldus") return postOffer(s, id, c, l.a, form, actor);
  if (name == "eeldused") return postAssumptions(s, id, c, l.a, form, actor);
  if (name == "toimetajad") return postEditors(s, id, c, form, actor);
  if (name == "taasta") return postRestore(s, id, c, form, actor);
  return notFound();
}

Reply route(Service& s, const Request& r, const Current& c) {
  // The query string is parsed once here and used by the home page's search and by the analysis
  // pages.
  const Form query = ParseForm(r.query);
  if (r.path == "/") {
    if (r.method != "GET") return problem(405, "Meetod pole lubatud", "Avalehel on lubatud ainult GET.");
    Home h;
    h.Csrf = c.session.Csrf;
    h.User = c.session.User;
    h.Population = s.population.meta;
    h.Query = Value(query, "q").value_or("");
    auto list = s.store->List("");
    if (!list.ok()) return storeFailed(s, list.error().message);
    h.List = std::move(*list);
    return page(200, HomePage(h));
  }
  if (r.path == "/analuus") {
    // Any other method at /analuus returns to the home page.
    if (r.method != "POST") return seeOther("/");
    return createForm(s, r, c, ParseForm(r.body));
  }
  if (r.path.starts_with(kPrefix)) {
    return analysisRoute(s, r, c, std::string_view(r.path).substr(kPrefix.size()), query);
  }
  // Handle routes the sign-in path to signIn only while the session is not signed in, so here
  // there is nothing left to do.
  if (r.path == kSignIn) return seeOther("/");  // signed in already, or no key needed
  if (r.path == kSignOut) {
    if (r.method != "POST") return seeOther("/");
    // Only a stored session has a row to delete; a visitor's id lives only in its cookie.
    if (auto dropped = c.stored ? s.store->DropSession(c.id) : core::base::Ok(); !dropped.ok()) {
      return problem(503, "Teenus pole kättesaadav", dropped.error().message);
    }
    // The cookie goes too; the next page issues a new session.
    Reply out = seeOther(s.token.empty() && !s.users ? "/" : std::string(kSignIn));
    // Max-Age=0 makes the browser drop the cookie. Because this reply already sets a cookie,
    // Handle adds none.
    out.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return out;
  }
  return notFound();
}

Reply signIn(Service& s, const Request& r, const Current& c) {
  if (r.method == "GET") return page(200, SignInPage(c.session.Csrf, ""));
  if (r.method != "POST") return problem(405, "Meetod pole lubatud", "Sisenemisel on lubatud GET ja POST.");
  // Every attempt counts, the right key too, so that guessing stops at the limit.
  if (std::int64_t wait = s.web_state->sign_ins.Take(r.remote, s.steady_seconds()); wait > 0) {
    Reply out = page(429, SignInPage(c.session.Csrf, "Liiga palju sisenemiskatseid. Proovi uuesti " +
                                                         std::to_string(wait) + " sekundi pärast."));
    out.headers.emplace_back("Retry-After", std::to_string(wait));
    return out;
  }
  const Form form = ParseForm(r.body);
  const std::string key = Value(form, "votti").value_or("");
  std::string user;
  if (s.users) {
    auto users = UsersNow(*s.users, s.steady_seconds());
    // If the users file cannot be read, no key is judged against a partial list.
    if (!users) return unreadable();
    auto found = FindUser(*users, key);
    if (!found) return page(403, SignInPage(c.session.Csrf, "Juurdepääsuvõti ei sobi."));
    user = std::move(*found);
  } else if (!TokenMatches("Bearer " + key, s.token, s.digest)) {
    return page(403, SignInPage(c.session.Csrf, "Juurdepääsuvõti ei sobi."));
  }
  // A new session for the signed-in user: an id seen before signing in is never trusted after it.
  const double now = Seconds(s.now());
  // Both the id and the form token are new random values rather than FormToken of the old cookie.
  // The session ends kSessionSeconds from now.
  Current fresh{RandomHex(32), Session{RandomHex(32), true, std::move(user), now + kSessionSeconds}, true, true};
  // Any failure to drop the old session is ignored; the new one is created regardless.
  if (c.stored) (void)s.store->DropSession(c.id);
  auto kept = s.store->PutSession(fresh.id, fresh.session, now);
  if (!kept.ok()) return storeFailed(s, kept.error().message);
  // False means the store is full; no existing session is removed to make space.
  if (!*kept) {
    // Nobody's session ends to make room: the new one waits until some expire.
    Reply out = page(503, SignInPage(c.session.Csrf, kSessionsFull));
    out.headers.emplace_back("Retry-After", "60");
    return out;
  }
  Reply out = seeOther("/");
  // Sets the new cookie here; Handle sees a Set-Cookie header and leaves it alone.
  setCookie(s, r, out, fresh.id);
  return out;
}

}  // namespace

// Returns 2n lowercase hex digits built from n random bytes.
std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so it is called until all n are filled. An
  // interrupted call is retried.
  while (got < n) {
    ssize_t k = getrandom(bytes.data() + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      // Any other getrandom error falls back to /dev/urandom for the remaining bytes, and the
      // program stops if that read fails.
      std::ifstream f("/dev/urandom", std::ios::binary);
      f.read(bytes.data() + got, static_cast<std::streamsize>(n - got));
      if (!f) std::abort();  // no random source: no session can be safe
      break;
    }
    got += static_cast<size_t>(k);
  }
  return core::base::Hex(bytes);
}

std::string FormToken(std::string_view key, std::string_view value) {
  // The fixed prefix keeps these MACs apart from any other use of the same key.
  const std::string data = "kaalukoda-vorm:" + std::string(value);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha = EVP_sha256();
  // An empty key, a missing digest or a failed HMAC gives "", which equalTokens never accepts.
  // Otherwise the result is 64 hex digits of HMAC-SHA256.
  if (key.empty() || sha == nullptr ||
      HMAC(sha, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr ||
      len != 32) {
    return "";
  }
  return core::base::Hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void Install(Service& s) {
  s.web_state = std::make_shared<State>();
  // A key kept in the store lets form tokens stay valid across restarts. Without one, a random key
  // lasts only as long as this process.
  s.web_state->form_key = s.store->FormKey();
  if (s.web_state->form_key.empty()) s.web_state->form_key = RandomHex(32);
  s.web_state->sign_ins.SetRate(kSignInAttemptsPerMinute, kSignInAttemptsPerMinute);
  // Replies from the workspace are routed through Handle.
  s.web = &Handle;
}

Reply Handle(Service& s, const Request& r) {
  Reply out = [&]() -> Reply {
    // Another name pointed at this address (DNS rebinding) gets nothing of the workspace.
    if (!ownHost(s, r)) {
      return problem(421, "Vale aadress", "Päise Host väärtus ei nimeta seda teenust. Ava tööala teenuse oma aadressil.");
    }
    // Static files need no session, so they get no cookie and no form token check.
    if (r.path.starts_with(kStaticPrefix)) return staticFile(r);
    if (s.users && !UsersNow(*s.users, s.steady_seconds())) return unreadable();
    // A key is needed when the service has a token or a users file.
    const bool needsKey = !s.token.empty() || s.users != nullptr;
    auto current = session(s, r, needsKey);
    if (!current.ok()) return storeFailed(s, current.error().message);
    const Current& c = *current;
    Reply reply = [&]() -> Reply {
      // The POST check runs before the sign-in check, so the sign-in form needs a valid token too.
      // A visitor's token is FormToken of its cookie, and that cookie goes out with the sign-in
      // page.
      if (r.method == "POST" &&
          (!ownOrigin(s, r) || !equalTokens(Value(ParseForm(r.body), "csrf").value_or(""), c.session.Csrf))) {
        return problem(403, "Keelatud", kCsrfRefused);
      }
      // Without a needed sign-in, only the sign-in page answers; other GETs are sent there and
      // other POSTs refused.
      if (needsKey && !c.session.SignedIn) {
        if (r.path == kSignIn) return signIn(s, r, c);
        if (r.method == "POST") return problem(403, "Keelatud", "Sisene enne muudatuste tegemist.");
        return seeOther(std::string(kSignIn));
      }
      return route(s, r, c);
    }();
    // The access log names the signed-in user of every page and form.
    if (reply.actor.empty() && c.session.SignedIn) reply.actor = c.session.User;
    // A newly issued visitor cookie is added unless the reply already sets one, as sign-in and
    // sign-out do.
    bool cookieSet = false;
    for (const auto& [k, v] : reply.headers) cookieSet = cookieSet || k == "Set-Cookie";
    if (c.issued && !cookieSet) setCookie(s, r, reply, c.id);
    return reply;
  }();
  // Every reply, including 421 answers and static files, gets the security headers.
  secure(out);
  return out;
}

}  // namespace server::web
