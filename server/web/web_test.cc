/*
 * Tests for the web workspace, driving `server::Handle` the way the HTTP listener would and
 * checking replies at the level of status, headers and body. `Browser` plays one visitor: it keeps
 * the cookie from each `Set-Cookie` and picks the form token out of each page, so a test can get a
 * page first and post a form after. `XmlProblem` and `DangersOf` parse each page with libxml2 as
 * strict XML, then look for any element or attribute that could run script or reach another
 * origin. The `Web` fixture holds two sample analyses in an in-memory store. `WebUsers` adds a
 * users file, an on-disk database and a clock the test moves.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "server/http/listener.h"
#include "server/config/options.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/store/sqlite.h"
#include "server/store/store.h"
#include "server/users/users.h"
#include "server/web/html.h"
#include "server/web/offer.h"
#include "server/web/pages.h"
#include "server/web/web.h"
#include "server/service/workspace.h"

namespace server::web {
namespace {

using core::analysis::Analysis;

// Reads a JSON analysis from the source tree's test data. A missing or unreadable file gives an
// empty string, so the parse fails, the expectation records the name, and an empty Analysis comes
// back so the test can go on.
Analysis ReadSample(const std::string& name) {
  std::ifstream f(std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto a = core::base::json::Read<Analysis>(ss.str());
  EXPECT_TRUE(a.ok()) << name;
  return a.ok() ? *a : Analysis{};
}

// Takes the first header whose name matches exactly, case included. Returns "" when there is none,
// so tests can compare against "" for an absent header.
std::string Header(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// A well-formed document, parsed strictly as XML; the message of the first error otherwise.
std::string XmlProblem(const std::string& body) {
  // NONET stops the parser fetching anything from the network. NOERROR and NOWARNING keep libxml2
  // from printing, so the first error is read back with xmlGetLastError instead.
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "page.html", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    // The error message when libxml2 gives one, otherwise a fixed text. Either way the result is
    // non-empty, so a test comparing with "" fails.
    return e && e->message ? e->message : "not well-formed";
  }
  // The document is needed only to prove it parsed, so it is freed at once.
  xmlFreeDoc(doc);
  return "";
}

// Every element and attribute of the page that could run code or leave the
// origin: script elements, event-handler attributes, links other than local
// paths or http(s) addresses, images from outside.
void Dangers(xmlNodePtr n, std::vector<std::string>& out) {
  // Walks one level of siblings and recurses into each element's children, so every element below
  // the root is visited. Text and comment nodes are skipped.
  for (; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    std::string name = reinterpret_cast<const char*>(n->name);
    if (name == "script" || name == "iframe" || name == "object" || name == "embed" || name == "style")
      out.push_back("element " + name);
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
      std::string an = reinterpret_cast<const char*>(a->name);
      // xmlNodeGetContent returns a newly allocated copy of the attribute's text, or null. It is
      // copied into a std::string and freed before any check.
      xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
      std::string value = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      // Any name longer than two letters that starts with "on" is counted as an event handler,
      // e.g. "onclick" or "onerror".
      if (an.size() > 2 && an.rfind("on", 0) == 0) out.push_back("attribute " + an);
      if (an == "style") out.push_back("style attribute");
      // Local paths ("/…"), fragments ("#…") and the relative export names ("analuus.…") pass.
      // Anything else must pass LinkAllowed, which by the cases in LinksOnlyForHttpAddresses
      // accepts only well-formed http(s) addresses.
      if ((an == "href" || an == "src" || an == "action") && !value.starts_with("/") && !value.starts_with("#") &&
          !value.starts_with("analuus.") && !LinkAllowed(value))
        out.push_back(an + "=" + value);
      // A stricter rule for src: an http(s) image that passed the check above is still flagged
      // here, so only images from the page's own origin count as clean.
      if (an == "src" && !value.starts_with("/")) out.push_back("src=" + value);
    }
    Dangers(n->children, out);
  }
}

std::vector<std::string> DangersOf(const std::string& body) {
  std::vector<std::string> out;
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "page.html", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // A page that does not parse yields one entry, so the empty-vector comparison fails instead of
  // passing vacuously.
  if (doc == nullptr) return {"not well-formed"};
  Dangers(xmlDocGetRootElement(doc), out);
  xmlFreeDoc(doc);
  return out;
}

// A browser of one session: keeps the cookie and reads the form token from pages.
struct Browser {
  // A non-empty session plays a returning visitor with that cookie, as the tests that replay an
  // old session id do.
  explicit Browser(Service& service, std::string session = "") : s(service), cookie(std::move(session)) {}
  Service& s;
  // origin and host match a direct local connection by default. Tests change them to act as a
  // proxy or another site.
  std::string cookie, csrf, origin = "http://127.0.0.1:8787", host = "127.0.0.1:8787";

  Reply Send(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    // The target is split into path and query the same way the listener splits them, so the
    // handler sees what a real request would give it.
    Target t = ParseTarget(target);  // as the listener reads it
    r.path = t.path;
    r.query = t.query;
    r.body = std::move(body);
    r.cookie = cookie;
    r.remote = "127.0.0.1";
    r.host = host;
    // Only POSTs carry Origin and the form content type, as a browser sends them with a form, so
    // GETs test the paths that need neither.
    if (r.method == "POST") {
      r.origin = origin;
      r.content_type = "application/x-www-form-urlencoded";
    }
    Reply out = server::Handle(s, r);
    std::string set = Header(out, "Set-Cookie");
    // Keeps just "name=value" from the Set-Cookie value, dropping the attributes after the first
    // ';', as a browser would send it back. A reply without Set-Cookie leaves the old cookie.
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
    static const std::regex token("name=\"csrf\" value=\"([0-9a-f]+)\"");
    std::smatch m;
    // Takes the first hidden csrf field found. A page without one leaves the token from the last
    // page in place, so a post after an error page still carries it.
    if (std::regex_search(out.body, m, token)) csrf = m[1];
    return out;
  }
  Reply Get(std::string target) { return Send("GET", std::move(target)); }
  Reply Post(std::string target, std::string form) { return Send("POST", std::move(target), std::move(form)); }
};

// Percent-encodes everything except ASCII letters, digits and "-._". Each other byte becomes % and
// two upper-case hex digits, e.g. the ID "a/b c" gives "a%2Fb%20c" and the byte 0xC3 gives "%C3"
// (0xC3 >> 4 = 12 → 'C', 0xC3 & 15 = 3). Used both for path segments and for form values.
std::string Encode(std::string_view s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

class Web : public ::testing::Test {
 protected:
  // Each test gets a new in-memory SQLite store holding the two samples, with the workspace
  // installed. No access key is set, so pages open without signing in unless a test sets
  // service->token.
  void SetUp() override {
    auto store = OpenStore(":memory:");
    ASSERT_TRUE(store.ok());
    service = NewService(std::move(*store), Options{});
    Install(*service);
    typical = ReadSample("typical_analysis.json");
    rich = ReadSample("rich_analysis.json");
    ASSERT_TRUE(service->store->Put(typical, "").ok());
    ASSERT_TRUE(service->store->Put(rich, "").ok());
  }
  // Dereferences the count without checking it, so a store error here ends the test rather than
  // being reported.
  std::int64_t Count() { return *service->store->Count(); }

  std::unique_ptr<Service> service;
  Analysis typical, rich;
};

// The five tabs of an analysis, as the last segment of /analuus/<id>/<tab>.
const char* kPages[] = {"hupotees", "stsenaariumid", "mojud", "ajalugu", "eksport"};

// Every tab of both samples, the home page with and without a search, and an unknown analysis must
// parse as XHTML and contain nothing DangersOf flags. Every reply, the 303 from the sign-in page
// included, must carry the same security headers.
TEST_F(Web, EveryPageRendersWellFormedWithItsHeaders) {
  Browser b(*service);
  std::vector<std::string> targets = {"/", "/?q=energia", "/sisene", "/analuus/puudub/hupotees"};
  for (const Analysis* a : {&typical, &rich})
    for (const char* p : kPages) targets.push_back("/analuus/" + Encode(a->ID) + "/" + p);
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    Reply r = b.Get(t);
    // With no access key there is nothing to sign in to, so the sign-in page is expected to
    // redirect instead of rendering.
    if (t == "/sisene") {
      EXPECT_EQ(r.status, 303);
    } else {
      EXPECT_EQ(r.status, t.find("puudub") != std::string::npos ? 404 : 200);
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(XmlProblem(r.body), "");
      EXPECT_NE(r.body.find("<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"et\""), std::string::npos);
      EXPECT_EQ(DangersOf(r.body), std::vector<std::string>{});
    }
    EXPECT_EQ(Header(r, "Content-Security-Policy"),
              "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(r, "Referrer-Policy"), "same-origin");
  }
}

TEST_F(Web, TabsMarkTheCurrentPage) {
  Browser b(*service);
  Reply r = b.Get("/analuus/" + Encode(typical.ID) + "/mojud");
  // Only the open tab's link carries aria-current, so "/hupotees\" aria-current" must not appear
  // on the mojud tab.
  EXPECT_NE(r.body.find("/mojud\" aria-current=\"page\""), std::string::npos);
  EXPECT_EQ(r.body.find("/hupotees\" aria-current"), std::string::npos);
  // The charts are inline, without their XML declaration.
  Reply sc = b.Get("/analuus/" + Encode(typical.ID) + "/stsenaariumid");
  EXPECT_NE(sc.body.find("<svg"), std::string::npos);
  EXPECT_EQ(sc.body.find("<?xml"), std::string::npos);
}

// Puts script tags, attribute break-outs, a javascript: address, invalid UTF-8 with a control
// byte, and a hostile link into every text the pages show. It then requires each page to be
// well-formed, free of dangers, and without the raw markup.
TEST_F(Web, HostileTextsComeOutInert) {
  Analysis a = typical;
  a.ID = "vaenulik";
  const std::string bad[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                             "javascript:alert(1)", "x\xff\xfe\x01y\xc3", "'><a href=\"javascript:alert(2)\">z</a>"};
  a.Title = bad[0] + bad[3];
  a.Notice = bad[1];
  a.Hypothesis.Statement = bad[4];
  for (auto& [k, f] : a.Hypothesis.Fields) f.Text = bad[1] + bad[3];
  // The comma operator makes this one statement per question, setting text, answer and ID
  // together. The same pattern is used on the lines that follow.
  for (auto& q : a.Questions) q.Text = bad[0], q.Answer = bad[1], q.ID = bad[1];
  for (auto& p : a.Parties) p.Name = bad[1], p.Ask = bad[4];
  for (auto& i : a.Impacts) i.Title = bad[0], i.Category = bad[1];
  for (auto& s : a.Sources) s.URL = bad[2];
  for (auto& s : a.Scenarios) s.Name = bad[1];
  if (a.Result)
    for (auto& s : a.Result->Scenarios) s.Name = bad[0];
  a.Injection = {{bad[0], bad[1]}};
  ASSERT_TRUE(service->store->Put(a, "").ok());
  Browser b(*service);
  for (const std::string t : {"/", "/analuus/vaenulik/hupotees", "/analuus/vaenulik/stsenaariumid",
                              "/analuus/vaenulik/mojud", "/analuus/vaenulik/ajalugu", "/analuus/vaenulik/eksport"}) {
    SCOPED_TRACE(t);
    Reply r = b.Get(t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(XmlProblem(r.body), "");
    EXPECT_EQ(DangersOf(r.body), std::vector<std::string>{});
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
  }
  // The javascript: address stays readable as text.
  EXPECT_NE(b.Get("/analuus/vaenulik/stsenaariumid").body.find("<span class=\"address\">javascript:alert(1)</span>"),
            std::string::npos);
}

// The bidirectional controls, each of which would reorder the text shown after it.
const std::string kBidi[] = {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                             "\u2066", "\u2067", "\u2068", "\u2069"};

// The controls from kBidi found anywhere in body, byte for byte, in kBidi's order.
std::vector<std::string> BidiIn(std::string_view body) {
  std::vector<std::string> found;
  for (const std::string& c : kBidi)
    if (body.find(c) != std::string_view::npos) found.push_back(c);
  return found;
}

// Each of the nine controls is wrapped between "ab" and "cd" in every shown text. The test expects
// no raw control in any page or download while the surrounding letters ("ab") remain.
TEST_F(Web, BidiControlsReorderNothingOnAnyPageOrDownload) {
  Analysis a = typical;
  a.ID = "suunad";
  std::string hostile;
  for (const std::string& c : kBidi) hostile += "ab" + c + "cd";
  a.Title = "Pealkiri " + hostile;
  a.Notice = hostile;
  a.Hypothesis.Statement = hostile;
  for (auto& [k, f] : a.Hypothesis.Fields) f.Text = hostile;
  for (auto& q : a.Questions) q.Text = hostile, q.Answer = hostile;
  for (auto& p : a.Parties) p.Name = hostile, p.Ask = hostile;
  for (auto& i : a.Impacts) i.Title = hostile;
  for (auto& r : a.Risks) r.Text = hostile;
  for (auto& s : a.Sources) s.Name = hostile;
  for (auto& s : a.Scenarios) s.Name = hostile;
  if (a.Result)
    for (auto& s : a.Result->Scenarios) s.Name = hostile;
  ASSERT_TRUE(service->store->Put(a, "").ok());
  Browser b(*service);
  for (const std::string t : {"/", "/?q=Pealkiri", "/analuus/suunad/hupotees", "/analuus/suunad/stsenaariumid",
                              "/analuus/suunad/mojud", "/analuus/suunad/ajalugu", "/analuus/suunad/eksport",
                              "/analuus/suunad/eksport/analuus.html", "/analuus/suunad/eksport/analuus.md",
                              "/analuus/suunad/eksport/analuus.csv", "/analuus/suunad/eksport/analuus.json"}) {
    SCOPED_TRACE(t);
    Reply r = b.Get(t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(BidiIn(r.body), std::vector<std::string>{});
    EXPECT_NE(r.body.find("ab"), std::string::npos);
  }
  // The JSON keeps the text: its escapes read back as the controls.
  Reply json = b.Get("/analuus/suunad/eksport/analuus.json");
  auto back = core::base::json::Read<Analysis>(json.body);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->Title, a.Title);
}

// An analysis on sample figures says so first on every page of it, before
// its tabs, whatever its own notice says.
TEST_F(Web, SampleDataNoticeOpensEveryAnalysisPage) {
  // Each case gives the analysis's own notice and the full text expected. With an empty notice
  // only the sample-data notice is shown; otherwise the analysis's notice follows it after one
  // space.
  struct Case {
    const char* name;
    std::string notice, shown;
  } cases[] = {
      {"naidisarvud", "", std::string(core::analysis::kSampleDataNotice)},
      {"naidisarvud-teatega", "Kontrolli sisendit.", std::string(core::analysis::kSampleDataNotice) + " Kontrolli sisendit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = typical;
    a.ID = c.name;
    // Marking the analysis as not seeded and giving it a sample population is what the test
    // expects to trigger the sample-data notice.
    a.Seeded = false;
    a.Population.Meta.ID = "naidis-rahvastik";
    a.Population.Meta.Kind = "näidisandmed";
    a.Notice = c.notice;
    ASSERT_TRUE(service->store->Put(a, "").ok());
    Browser b(*service);
    for (const char* tab : {"hupotees", "stsenaariumid", "mojud", "ajalugu", "eksport"}) {
      SCOPED_TRACE(tab);
      Reply r = b.Get("/analuus/" + a.ID + "/" + tab);
      ASSERT_EQ(r.status, 200);
      // The expected text goes through Esc, so the notice must appear exactly as escaped text
      // right after the ℹ sign.
      const size_t notice = r.body.find("<p class=\"notice\">ℹ " + Esc(c.shown) + "</p>");
      ASSERT_NE(notice, std::string::npos) << r.body;
      // Order check: the notice must come after the page's h1 and before the tab bar.
      EXPECT_LT(notice, r.body.find("<nav class=\"tabs\""));
      EXPECT_LT(r.body.find("<h1>"), notice);
    }
  }
  // The home page says first where new analyses take their figures from.
  Browser b(*service);
  Reply home = b.Get("/");
  const size_t notice = home.body.find(
      "<p class=\"notice\">ℹ Uute analüüside sihtrühma suurus: Näidisrahvastik (NÄIDISANDMED, mitte ametlik "
      "statistika).</p>");
  ASSERT_NE(notice, std::string::npos) << home.body;
  // On the home page the population notice must come before the section holding the idea form.
  EXPECT_LT(notice, home.body.find("<section class=\"idea\""));
}

TEST_F(Web, EscapesForTextAndAttributes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"a\x01\x7f" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"rida\nrida\ttab", "rida\nrida\ttab"},
      {"õun ☃", "õun ☃"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Esc(c.in), c.want);
  }
}

TEST_F(Web, LinksOnlyForHttpAddresses) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"https://andmed.stat.ee/et", true}, {"HTTP://example.org", true},   {"javascript:alert(1)", false},
      {"data:text/html,x", false},         {"//evil.example", false},      {"https://a b", false},
      {"http://", false},                  {" https://example.org", false}, {"vbscript:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(LinkAllowed(c.address), c.want);
  }
}

// A create post that lacks a valid token, or comes from an origin other than the service's own
// ("null" included), must get a 403 page that parses and must add nothing. The answer form posted
// alongside carries no token at all and must also be refused.
TEST_F(Web, WritesWithoutTheFormTokenOrFromAnotherOriginAreRefused) {
  Browser b(*service);
  // The first GET gives the browser its cookie and a form token bound to it.
  b.Get("/");
  ASSERT_FALSE(b.csrf.empty());
  const std::string idea = "idee=Keelata+energiajookide+m%C3%BC%C3%BCk+alla+18-aastastele";
  struct Case {
    const char* name;
    std::string form, origin;
  } cases[] = {
      {"no token", idea, "http://127.0.0.1:8787"},
      {"wrong token", idea + "&csrf=" + std::string(64, 'a'), "http://127.0.0.1:8787"},
      {"empty token", idea + "&csrf=", "http://127.0.0.1:8787"},
      {"another origin", idea + "&csrf=" + b.csrf, "http://evil.example"},
      {"opaque origin", idea + "&csrf=" + b.csrf, "null"},
  };
  const std::int64_t before = Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.origin = c.origin;
    Reply r = b.Post("/analuus", c.form);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(XmlProblem(r.body), "");
    EXPECT_EQ(Count(), before);
    Reply answer = b.Post("/analuus/" + Encode(typical.ID) + "/vastus", "kusimus=q1&vastus=jah");
    EXPECT_EQ(answer.status, 403);
  }
  // Another session's token is not this session's.
  Browser other(*service);
  other.Get("/");
  other.csrf.swap(b.csrf);
  b.origin = "http://127.0.0.1:8787";
  EXPECT_EQ(other.Post("/analuus", idea + "&csrf=" + other.csrf).status, 403);
  EXPECT_EQ(Count(), before);
}

TEST_F(Web, IdeaFormCreatesAndRedirectsOrSaysWhy) {
  Browser b(*service);
  b.Get("/");
  struct Case {
    const char* name;
    std::string idea;
    int status;
    std::string message;
  } cases[] = {
      {"too short", "  Liiga lühike  ", 400, std::string(core::analysis::kIdeaTooShort)},
      {"only spaces", "     ", 400, std::string(core::analysis::kIdeaTooShort)},
      {"too long", std::string(2001, 'a'), 400, std::string(core::analysis::kIdeaTooLong) + ", praegu 2 001."},
      {"control character", "Keelata energiajookide \x01 müük noortele", 400, "juhtmärk U+0001"},
  };
  const std::int64_t before = Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode(c.idea));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.message), std::string::npos);
    EXPECT_NE(r.body.find("id=\"idee-viga\""), std::string::npos);
    EXPECT_EQ(XmlProblem(r.body), "");
    EXPECT_EQ(Count(), before);
  }
  // A valid idea creates one analysis and redirects to its hypothesis tab, which must then load.
  Reply made = b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode("Keelata energiajookide müük alla 18-aastastele"));
  EXPECT_EQ(made.status, 303);
  const std::string location = Header(made, "Location");
  EXPECT_TRUE(location.starts_with("/analuus/") && location.ends_with("/hupotees")) << location;
  EXPECT_EQ(Count(), before + 1);
  EXPECT_EQ(b.Get(location).status, 200);
}

// The number of stored versions of an analysis, or -1 when reading them fails or the analysis does
// not exist, so a comparison fails instead of crashing.
std::int64_t StateCount(Service& s, const std::string& id) {
  auto v = server::Versions(s, id);
  return v.ok() && v->has_value() ? static_cast<std::int64_t>((*v)->size()) : -1;
}

// Each form is expected to add one version and redirect with ?muudetud= to the tab showing the
// change: an answer to the hypothesis tab, an assumption edit to the scenarios tab with an old →
// new figure, and a restore to the history tab.
TEST_F(Web, FormsWriteThenRedirectToAPageThatSaysWhatChanged) {
  Browser b(*service);
  const std::string base = "/analuus/" + Encode(typical.ID);
  b.Get(base + "/hupotees");
  std::smatch m;
  std::string page = b.Get(base + "/hupotees").body;
  // The hypothesis page embeds the current version in a hidden versioon field. The answer posts it
  // back so the write is checked against the state the page showed.
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"versioon\" value=\"([0-9]+)\"")));
  const std::string version = m[1];
  const std::int64_t states = StateCount(*service, typical.ID);

  Reply answered = b.Post(base + "/vastus", "csrf=" + b.csrf + "&versioon=" + version + "&kusimus=q3&vastus=" +
                                                Encode("Jõustub 2027. aastal, mõju hinnata 2030."));
  EXPECT_EQ(answered.status, 303);
  const std::string after = Header(answered, "Location");
  EXPECT_TRUE(after.starts_with(base + "/hupotees?muudetud=")) << after;
  EXPECT_EQ(StateCount(*service, typical.ID), states + 1);
  Reply shown = b.Get(after);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("Salvestatud versioon"), std::string::npos);
  EXPECT_NE(shown.body.find("Jõustub 2027. aastal"), std::string::npos);
  // The answered field is expected to be marked with the class "field user".
  EXPECT_NE(shown.body.find("field user"), std::string::npos);
  EXPECT_EQ(XmlProblem(shown.body), "");

  // This post sends no versioon field and is still expected to be written.
  Reply edited = b.Post(base + "/eeldused", "csrf=" + b.csrf + "&prevalence.value=0.2");
  EXPECT_EQ(edited.status, 303);
  EXPECT_TRUE(Header(edited, "Location").starts_with(base + "/stsenaariumid?muudetud="));
  Reply figures = b.Get(Header(edited, "Location"));
  EXPECT_NE(figures.body.find("class=\"figures-changed\""), std::string::npos);
  EXPECT_NE(figures.body.find(" → "), std::string::npos);
  EXPECT_EQ(StateCount(*service, typical.ID), states + 2);

  // Restoring state 1 counts as a new version (states + 3), so the history keeps growing.
  Reply restored = b.Post(base + "/taasta", "csrf=" + b.csrf + "&n=1");
  EXPECT_EQ(restored.status, 303);
  EXPECT_TRUE(Header(restored, "Location").starts_with(base + "/ajalugu?muudetud="));
  EXPECT_EQ(b.Get(Header(restored, "Location")).status, 200);
  EXPECT_EQ(StateCount(*service, typical.ID), states + 3);
}

TEST_F(Web, RefusedWritesShowTheFormAgainWithTheReason) {
  Browser b(*service);
  const std::string base = "/analuus/" + Encode(typical.ID);
  b.Get(base + "/hupotees");
  struct Case {
    const char* name;
    std::string target, form;
    int status;
    std::string message;
  } cases[] = {
      {"empty answer", "/vastus", "kusimus=q1&vastus=+++", 400, "Kirjuta vastus"},
      {"unknown question", "/vastus", "kusimus=q99&vastus=jah", 404, "Küsimust ei leitud"},
      {"stale state", "/vastus", "versioon=999&kusimus=q1&vastus=jah", 412, std::string(kChangedMeanwhile)},
      {"value out of bounds", "/eeldused", "prevalence.value=5", 400, ""},
      {"not a number", "/eeldused", "trend.half=palju", 400, "ei ole arv"},
      {"horizon not a number", "/eeldused", "horizon=kaks", 400, "täisarv"},
      {"no such state", "/taasta", "n=999", 404, ""},
  };
  const std::int64_t states = StateCount(*service, typical.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = b.Post(base + c.target, "csrf=" + b.csrf + "&" + c.form);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("class=\"error\""), std::string::npos);
    EXPECT_NE(r.body.find(Esc(c.message)), std::string::npos);
    EXPECT_EQ(XmlProblem(r.body), "");
    EXPECT_EQ(StateCount(*service, typical.ID), states);
  }
  // Nothing changed: the form leaves the page as it was, without a write.
  Reply same = b.Post(base + "/eeldused", "csrf=" + b.csrf + "&prevalence.value=0.12");
  EXPECT_EQ(same.status, 303);
  EXPECT_EQ(StateCount(*service, typical.ID), states);
  EXPECT_EQ(b.Post("/analuus/puudub/vastus", "csrf=" + b.csrf + "&kusimus=q1&vastus=jah").status, 404);
}

// The assumptions form stores a typed −0 as 0 and refuses a subnormal number
// with the reason beside the form.
TEST_F(Web, TheFormStoresZeroWithoutItsSignAndRefusesSubnormals) {
  Browser b(*service);
  const std::string base = "/analuus/" + Encode(typical.ID);
  b.Get(base + "/stsenaariumid");
  const std::int64_t states = StateCount(*service, typical.ID);
  Reply tiny = b.Post(base + "/eeldused", "csrf=" + b.csrf + "&prevalence.value=1e-310");
  EXPECT_EQ(tiny.status, 400);
  EXPECT_NE(tiny.body.find(Esc("peab olema 0 või absoluutväärtuselt vähemalt 2.2250738585072014e-308")),
            std::string::npos)
      << tiny.body;
  EXPECT_EQ(StateCount(*service, typical.ID), states);

  // Both "-0" values are accepted and stored. Reading the saved document back checks that each is
  // zero with its sign bit clear, and the page then shows no "-0".
  EXPECT_EQ(b.Post(base + "/eeldused", "csrf=" + b.csrf + "&prevalence.value=-0&prevalence.half=-0").status, 303);
  EXPECT_EQ(StateCount(*service, typical.ID), states + 1);
  auto doc = service->store->Document(typical.ID);
  ASSERT_TRUE(doc.ok() && doc->has_value());
  auto saved = core::base::json::Read<Analysis>(**doc);
  ASSERT_TRUE(saved.ok());
  for (double v : {saved->Prevalence.Value, saved->Prevalence.Half}) {
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(std::signbit(v));
  }
  const std::string page = b.Get(base + "/stsenaariumid").body;
  EXPECT_EQ(page.find("value=\"-0\""), std::string::npos);
}

// With Unit "%" the form shows and accepts percent while storing fractions. 0.25 is shown as 25,
// and its range 25 ± 7 as "18 … 32 %".
TEST_F(Web, PercentagesAreEditedInPercent) {
  Analysis a = typical;
  a.ID = "protsent";
  a.Prevalence.Unit = "%";
  a.Prevalence.Value = 0.25;
  a.Prevalence.Half = 0.07;
  ASSERT_TRUE(service->store->Put(a, "").ok());
  Browser b(*service);
  Reply page = b.Get("/analuus/protsent/stsenaariumid");
  EXPECT_NE(page.body.find("name=\"prevalence.value\" value=\"25\""), std::string::npos);
  EXPECT_NE(page.body.find("Vahemik 18 … 32 %"), std::string::npos);
  const std::int64_t states = StateCount(*service, "protsent");
  // The shown values sent back change nothing.
  EXPECT_EQ(b.Post("/analuus/protsent/eeldused", "csrf=" + b.csrf + "&prevalence.value=25&prevalence.half=7").status, 303);
  EXPECT_EQ(StateCount(*service, "protsent"), states);
  // 30 % is stored as 0.3. Half was not sent and keeps exactly 0.07.
  EXPECT_EQ(b.Post("/analuus/protsent/eeldused", "csrf=" + b.csrf + "&prevalence.value=30").status, 303);
  EXPECT_EQ(StateCount(*service, "protsent"), states + 1);
  auto doc = service->store->Document("protsent");
  ASSERT_TRUE(doc.ok() && doc->has_value());
  auto saved = core::base::json::Read<Analysis>(**doc);
  ASSERT_TRUE(saved.ok());
  EXPECT_DOUBLE_EQ(saved->Prevalence.Value, 0.3);
  EXPECT_EQ(saved->Prevalence.Half, 0.07);
}

// An ID with a slash and a space must be reachable at its decoded path, and the links it gets must
// be encoded again. A bare analysis path must redirect to its hypothesis tab.
TEST_F(Web, TheDesktopProgramsAddressesOpen) {
  Analysis odd = typical;
  odd.ID = "a/b c";
  ASSERT_TRUE(service->store->Put(odd, "").ok());
  Browser b(*service);
  EXPECT_EQ(b.Get("/").status, 200);
  // The listener decodes "/analuus/a%2Fb%20c/hupotees" to this path.
  Reply r = b.Get("/analuus/a/b c/hupotees");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("href=\"/analuus/a%2Fb%20c/stsenaariumid\""), std::string::npos);
  Reply bare = b.Get("/analuus/" + typical.ID);
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(Header(bare, "Location"), "/analuus/" + typical.ID + "/hupotees");
}

TEST_F(Web, UnknownAnalysisGetsTheEstonianNotFoundPage) {
  Browser b(*service);
  // Unknown analyses, exports of them, unknown top-level paths and an unknown tab of an existing
  // analysis all expect a 404 page with a link home.
  for (const std::string& t : std::vector<std::string>{"/analuus/puudub/hupotees", "/analuus/puudub/ajalugu",
                                                      "/analuus/puudub", "/analuus/puudub/eksport/analuus.csv",
                                                      "/pole-sellist", "/analuus/" + typical.ID + "/x"}) {
    SCOPED_TRACE(t);
    Reply r = b.Get(t);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("Ei leitud"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/\""), std::string::npos);
  }
}

// The stylesheet must come back with an ETag and a one-day cache (86400 s). The icon must have the
// SVG type. Paths that climb out, name nothing, end in a slash or have a double slash all get 404.
TEST_F(Web, StaticFilesAreBuiltInAndKept) {
  Browser b(*service);
  Reply css = b.Get("/static/kaalukoda.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  EXPECT_FALSE(Header(css, "ETag").empty());
  EXPECT_EQ(Header(css, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Header(css, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(b.Get("/static/ikoon.svg").content_type, "image/svg+xml");
  for (const char* t : {"/static/../service.h", "/static/", "/static/kaalukoda.css/", "/static//etc/passwd"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(b.Get(t).status, 404);
  }
}

TEST_F(Web, ExportsAreAttachments) {
  Browser b(*service);
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {"html", "text/html; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},   {"json", "application/json; charset=utf-8"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Reply r = b.Get("/analuus/" + Encode(typical.ID) + "/eksport/analuus." + c.ext);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    // Each export is sent as a download with the fixed name analuus.<ext> in Content-Disposition.
    EXPECT_EQ(Header(r, "Content-Disposition"), std::string("attachment; filename=\"analuus.") + c.ext + "\"");
    EXPECT_FALSE(r.body.empty());
  }
  // An extension not in the table gets 404.
  EXPECT_EQ(b.Get("/analuus/" + Encode(typical.ID) + "/eksport/analuus.exe").status, 404);
}

// With an access key set, every page redirects to the sign-in form until the right key is entered.
// Signing in then replaces the session id, and the old id no longer counts.
TEST_F(Web, SignInWithTheAccessKey) {
  service->token = "salajane-võti";
  Browser b(*service);
  Reply home = b.Get("/");
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(Header(home, "Location"), "/sisene");
  EXPECT_EQ(b.Get("/analuus/" + Encode(typical.ID) + "/hupotees").status, 303);
  Reply form = b.Get("/sisene");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(XmlProblem(form.body), "");
  const std::string before = b.cookie;
  // The visitor's token came from the sign-in page, but creating needs a signed-in session, so
  // this is refused.
  EXPECT_EQ(b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode("Keelata energiajookide müük noortele")).status, 403);
  Reply wrong = b.Post("/sisene", "csrf=" + b.csrf + "&votti=vale");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("Juurdepääsuvõti ei sobi."), std::string::npos);
  EXPECT_EQ(b.Get("/").status, 303);
  Reply right = b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti"));
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(Header(right, "Location"), "/");
  const std::string cookie = Header(right, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(b.cookie, before);  // a new session after signing in
  Reply in = b.Get("/");
  EXPECT_EQ(in.status, 200);
  // The key itself must not appear in the page shown after signing in.
  EXPECT_EQ(in.body.find("salajane"), std::string::npos);
  // The old session id does not sign anyone in.
  Browser old(*service, before);
  EXPECT_EQ(old.Get("/").status, 303);
  // The session does not authorise the JSON API.
  Request api;
  api.method = "GET";
  api.path = "/v1/analyses";
  api.cookie = b.cookie;
  api.host = "127.0.0.1:8787";
  // The JSON API ignores the session cookie: without a bearer key it answers 401, with it 200.
  EXPECT_EQ(server::Handle(*service, api).status, 401);
  api.authorization = "Bearer salajane-võti";
  EXPECT_EQ(server::Handle(*service, api).status, 200);
}

// Uses a clock the test moves. Ten wrong keys use up the bucket. The eleventh attempt, even with
// the right key, gets 429 with Retry-After 6, one minute over ten attempts a minute.
TEST_F(Web, SignInAttemptsAreLimitedPerAddress) {
  service->token = "salajane-võti";
  double now = 1000;
  service->steady_seconds = [&] { return now; };
  Browser b(*service);
  b.Get("/sisene");
  for (int i = 0; i < kSignInAttemptsPerMinute; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.Post("/sisene", "csrf=" + b.csrf + "&votti=vale").status, 403);
  }
  // Over the limit even the right key is refused, with when to try again.
  Reply over = b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti"));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(Header(over, "Retry-After"), "6");
  EXPECT_NE(over.body.find("Liiga palju sisenemiskatseid. Proovi uuesti 6 sekundi pärast."), std::string::npos);
  EXPECT_EQ(XmlProblem(over.body), "");
  // The refused attempt did not sign in, so the home page still redirects.
  EXPECT_EQ(b.Get("/").status, 303);
  // Another address has attempts of its own.
  Request other;
  other.method = "POST";
  other.path = "/sisene";
  other.remote = "127.0.0.2";
  other.host = "127.0.0.1:8787";
  other.cookie = b.cookie;
  other.body = "csrf=" + b.csrf + "&votti=vale";
  EXPECT_EQ(server::Handle(*service, other).status, 403);
  // A new attempt comes back after a sixth of a minute.
  now += 6;
  EXPECT_EQ(b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti")).status, 303);
  EXPECT_EQ(b.Get("/").status, 200);
}

// Without an access key the first visit is given a session cookie and later visits are not. Pages
// are sent with Cache-Control: no-store.
TEST_F(Web, SessionsAreIssuedWithoutAKey) {
  Browser b(*service);
  Reply first = b.Get("/");
  EXPECT_TRUE(Header(first, "Set-Cookie").starts_with(std::string(kCookie) + "="));
  Reply again = b.Get("/");
  EXPECT_EQ(Header(again, "Set-Cookie"), "");
  EXPECT_EQ(Header(again, "Cache-Control"), "no-store");
}

TEST_F(Web, VisitorsWithoutASessionStoreNothing) {
  // Only the SQLite store can report how many sessions it holds, so the test needs that concrete
  // type.
  auto& lite = dynamic_cast<SqliteStore&>(*service->store);
  // The last pass leaves the access key set, and the sign-ins below depend on that.
  for (std::string token : {"", "salajane-võti"}) {
    SCOPED_TRACE(token.empty() ? "without a key" : "with a key");
    service->token = token;
    for (int i = 0; i < 20; ++i) {
      Browser b(*service);
      b.Get(i % 2 ? "/" : "/sisene");
      EXPECT_FALSE(b.cookie.empty());
    }
    // Twenty visitors each got a cookie, with or without a key, yet no session was stored. Their
    // form tokens must come from the cookie and the form key alone.
    EXPECT_EQ(lite.SessionsKept(), 0u);
  }
  // A visitor's form token holds for its cookie alone; signing in stores the one session.
  Browser b(*service), other(*service);
  b.Get("/sisene");
  other.Get("/sisene");
  // `other` sends b's token with its own cookie and is refused. b's own token signs in, and only
  // then is one session stored.
  EXPECT_EQ(other.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti")).status, 403);
  EXPECT_EQ(b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti")).status, 303);
  EXPECT_EQ(b.Get("/").status, 200);
  EXPECT_EQ(lite.SessionsKept(), 1u);
}

// Fills the session table to kMaxSessions with sessions valid for an hour. A sign-in must then get
// 503 with Retry-After 60, keep existing sessions instead of pushing any out, and leave the
// visitor signed out.
TEST_F(Web, AFullSessionTableRefusesASignInAndEndsNoSession) {
  service->token = "salajane-võti";
  const double now = Seconds(service->now());
  for (size_t i = 0; i < kMaxSessions; ++i) {
    // `.value()` on the result makes a failed write end the test rather than be counted as false.
    ASSERT_TRUE(service->store->PutSession("s" + std::to_string(i), Session{"c", true, "", now + 3600}, now).value());
  }
  Browser b(*service);
  b.Get("/sisene");
  Reply full = b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + Encode("salajane-võti"));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(Header(full, "Retry-After"), "60");
  EXPECT_NE(full.body.find("Sisse on loginud liiga palju kasutajaid ja uut seanssi ei saa praegu luua."),
            std::string::npos);
  EXPECT_EQ(XmlProblem(full.body), "");
  for (const char* id : {"s0", "s1", "s9999"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(service->store->GetSession(id, now).value().has_value());
  }
  EXPECT_EQ(Header(b.Get("/"), "Location"), "/sisene");
}

// A public https address adds its host and origin. Only replies to requests naming that host get a
// cookie ending in "; Secure", while direct requests get none.
TEST_F(Web, WorksThroughAnHttpsProxy) {
  Options o;
  o.public_urls = {"https://kaalukoda.ministeerium.ee"};
  service->hosts = OwnHosts(o, 8787);
  service->origins = OwnOrigins(o, 8787);
  Browser direct(*service);
  EXPECT_EQ(Header(direct.Get("/"), "Set-Cookie").find("Secure"), std::string::npos);
  Browser b(*service);
  b.host = "kaalukoda.ministeerium.ee";
  b.origin = "https://kaalukoda.ministeerium.ee";
  EXPECT_TRUE(Header(b.Get("/"), "Set-Cookie").ends_with("; Secure"));
  Reply created = b.Post("/analuus", "csrf=" + b.csrf + "&idee=" +
                                         Encode("Keelata energiajookide müük alla 18-aastastele."));
  EXPECT_EQ(created.status, 303) << created.body;
  // Two samples plus the one just created.
  EXPECT_EQ(Count(), 3);
  // The same name over plain http is another origin.
  b.origin = "http://kaalukoda.ministeerium.ee";
  // The same host over http has a different origin, so the post is refused and the count stays 3.
  EXPECT_EQ(b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode("Keelata energiajookide müük alla 18-aastastele."))
                .status,
            403);
  EXPECT_EQ(Count(), 3);
}

TEST_F(Web, SearchFiltersTitlesIgnoringCase) {
  struct Case {
    const char* title;
    const char* query;
    bool want;
  } cases[] = {
      {"Energiajookide müügikeeld", "", true},     {"Energiajookide müügikeeld", "MÜÜGI", true},
      {"Õpilaste ÕHTUNE Šokolaad", "õhtune šoko", true}, {"Energiajookide müügikeeld", "muugi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(TitleMatches(c.title, c.query), c.want);
  }
  Browser b(*service);
  Reply none = b.Get("/?q=" + Encode("pole sellist pealkirja"));
  EXPECT_NE(none.body.find("ei vasta ükski analüüs"), std::string::npos);
}

}  // namespace
}  // namespace server::web

namespace server::web {
namespace {

// OfferFor reads a share from a question's answer and offers it to the assumption the question's
// field concerns. A share per year goes to the trend. The expected result and enforcement go to
// the intervention scenario. Answers with no share, other units, values above the assumption's
// maximum, or a value already set from this answer give no offer.
TEST(OfferFor, AShareInAnAnswerGoesToTheAssumptionItsQuestionConcerns) {
  const Analysis a = ReadSample("typical_analysis.json");
  Analysis held = a;
  held.Prevalence.Value = 0.3;
  held.Prevalence.Basis = "Vastus küsimusele q4: „Umbes 30% noortest“";
  Analysis noIntervention = a;
  // Removes every intervention scenario, leaving the fields that map to one with nothing to offer.
  std::erase_if(noIntervention.Scenarios, [](const auto& s) { return s.Kind == core::scenario::Kind("sekkumine"); });
  struct Case {
    const char* name;
    const Analysis& a;
    std::string field, answer;
    std::string key, scenario;  // empty key: no offer
    double value;
    // The decimal comma in "12,5 protsenti" becomes 0.125, and the sentence writes it back with a
    // comma.
    std::string sentence;
  } cases[] = {
      {"target group, share", a, "sihtruhm", "Umbes 30% noortest", "prevalence", "", 0.3,
       "Sea eeldus „Regulaarselt energiajooke tarbivate noorte osakaal“ väärtusele 30 %?"},
      {"problem, decimal comma in words", a, "probleem", "umbes 12,5 protsenti", "prevalence", "", 0.125,
       "Sea eeldus „Regulaarselt energiajooke tarbivate noorte osakaal“ väärtusele 12,5 %?"},
      {"other units are skipped", a, "sihtruhm", "Kulub 1.5 tuhat eurot, tarbib 20 %", "prevalence", "", 0.2,
       "Sea eeldus „Regulaarselt energiajooke tarbivate noorte osakaal“ väärtusele 20 %?"},
      {"a share per year is the trend", a, "sihtruhm", "Kasvab 5% aastas", "trend", "", 0.05,
       "Sea eeldus „Tarbimise osakaalu muutus aastas“ väärtusele 5 % aastas?"},
      {"a fall per year", a, "ajaperiood", "Langeb 3 protsenti aastas", "trend", "", -0.03,
       "Sea eeldus „Tarbimise osakaalu muutus aastas“ väärtusele -3 % aastas?"},
      {"expected result", a, "tulemus", "Tarbimine väheneb 40%", "effect", "sekkumine-keeld", 0.4,
       "Sea stsenaariumi „Müügikeeld alla 18-aastastele“ eeldus „Keelu mõju tarbimisele“ väärtusele 40 %?"},
      {"enforcement", a, "sekkumine", "Kontrollostudel järgib 80% müüjatest", "compliance", "sekkumine-keeld", 0.8,
       "Sea stsenaariumi „Müügikeeld alla 18-aastastele“ eeldus „Müüjate järgimise määr“ väärtusele 80 %?"},
      {"no share", a, "sihtruhm", "ei tea", "", "", 0, ""},
      {"a number without a unit", a, "sihtruhm", "Aastal 2030 umbes 30", "", "", 0, ""},
      {"money is no share", a, "sihtruhm", "40 eurot", "", "", 0, ""},
      {"a field no assumption carries", a, "pohjus", "30% juhtudest", "", "", 0, ""},
      {"a yearly share on the result", a, "tulemus", "5% aastas", "", "", 0, ""},
      {"above Max", a, "sihtruhm", "150%", "", "", 0, ""},
      {"trend above Max", a, "probleem", "30% aastas", "", "", 0, ""},
      {"no intervention", noIntervention, "tulemus", "väheneb 40%", "", "", 0, ""},
      {"already set from this answer", held, "sihtruhm", "Umbes 30% noortest", "", "", 0, ""},
  };
  // Each case asks about a question q4 on the given field. The offer's Basis must quote the answer
  // as "Vastus küsimusele q4: „…“".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::hypothesis::Question q;
    q.ID = "q4";
    q.Field = core::hypothesis::FieldKey(c.field);
    q.Answer = c.answer;
    auto got = OfferFor(c.a, q);
    if (c.key.empty()) {
      // The streamed message is built only when the check fails, that is when an offer exists, so
      // got is dereferenced only then.
      EXPECT_FALSE(got.has_value()) << got->Sentence;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Key, c.key);
    EXPECT_EQ(got->Scenario, c.scenario);
    EXPECT_DOUBLE_EQ(got->Value, c.value);
    EXPECT_EQ(got->Basis, "Vastus küsimusele q4: „" + c.answer + "“");
    EXPECT_EQ(got->Sentence, c.sentence);
  }
}

// A vague answer shows no offer. A share shows the offer with a form to /eeldus. Confirming it
// without the token writes nothing. With the token it sets the assumption, marks it as the user's,
// quotes the answer and recomputes the result. A second confirm is refused with 400.
TEST_F(Web, AnAnswerWithAShareOffersToSetTheAssumption) {
  Browser b(*service);
  const std::string base = "/analuus/" + Encode(typical.ID);
  b.Get(base + "/hupotees");
  const std::string offer = Esc("Sea eeldus „Regulaarselt energiajooke tarbivate noorte osakaal“ väärtusele 30 %?");

  EXPECT_EQ(b.Post(base + "/vastus", "csrf=" + b.csrf + "&kusimus=q4&vastus=" + Encode("ei tea")).status, 303);
  std::string page = b.Get(base + "/hupotees").body;
  EXPECT_EQ(page.find("Kasuta seda väärtust"), std::string::npos);

  EXPECT_EQ(b.Post(base + "/vastus", "csrf=" + b.csrf + "&kusimus=q4&vastus=" + Encode("Umbes 30% noortest")).status,
            303);
  page = b.Get(base + "/hupotees").body;
  EXPECT_NE(page.find(offer), std::string::npos);
  EXPECT_NE(page.find("action=\"" + base + "/eeldus\""), std::string::npos);
  EXPECT_NE(page.find("Kasuta seda väärtust"), std::string::npos);
  EXPECT_EQ(XmlProblem(page), "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"versioon\" value=\"([0-9]+)\"")));
  const std::string version = m[1];

  // Reads the stored document back as an Analysis. The EXPECTs record a failure without returning,
  // so the dereference assumes they passed.
  auto saved = [&] {
    auto doc = service->store->Document(typical.ID);
    EXPECT_TRUE(doc.ok() && doc->has_value());
    auto a = core::base::json::Read<Analysis>(**doc);
    EXPECT_TRUE(a.ok());
    return *a;
  };
  const Analysis before = saved();
  ASSERT_TRUE(before.Result.has_value());
  const std::int64_t states = StateCount(*service, typical.ID);

  // Without the form token nothing is written.
  EXPECT_EQ(b.Post(base + "/eeldus", "versioon=" + version + "&kusimus=q4").status, 403);
  EXPECT_EQ(StateCount(*service, typical.ID), states);

  Reply confirmed = b.Post(base + "/eeldus", "csrf=" + b.csrf + "&versioon=" + version + "&kusimus=q4");
  EXPECT_EQ(confirmed.status, 303);
  EXPECT_TRUE(Header(confirmed, "Location").starts_with(base + "/hupotees?muudetud=")) << Header(confirmed, "Location");
  EXPECT_EQ(StateCount(*service, typical.ID), states + 1);
  const Analysis after = saved();
  EXPECT_DOUBLE_EQ(after.Prevalence.Value, 0.3);
  // Only the value moves. The half-width is kept as it was.
  EXPECT_EQ(after.Prevalence.Half, before.Prevalence.Half);
  EXPECT_EQ(after.Prevalence.Label, "KASUTAJA");
  EXPECT_EQ(after.Prevalence.Basis, "Vastus küsimusele q4: „Umbes 30% noortest“");
  ASSERT_TRUE(after.Result.has_value());
  ASSERT_FALSE(after.Result->Scenarios.empty());
  // The changed assumption must show in the recomputed result, the first scenario's central end
  // value.
  EXPECT_NE(after.Result->Scenarios[0].End.Central, before.Result->Scenarios[0].End.Central);

  // The assumption now holds the answer's value: the offer is gone, and sending it again writes nothing.
  page = b.Get(Header(confirmed, "Location")).body;
  EXPECT_NE(page.find("class=\"figures-changed\""), std::string::npos);
  EXPECT_EQ(page.find("Kasuta seda väärtust"), std::string::npos);
  Reply again = b.Post(base + "/eeldus", "csrf=" + b.csrf + "&kusimus=q4");
  // The assumption now equals the answer's value, so no offer exists and the post is refused. This
  // post carries no versioon.
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("class=\"error\""), std::string::npos);
  EXPECT_EQ(StateCount(*service, typical.ID), states + 1);
}

// An answer holding markup and quotes beside a share must produce an offer whose page is still
// well-formed and clean. Confirming it stores the raw answer, unescaped, in the second scenario's
// compliance basis.
TEST_F(Web, TheOfferEscapesTheAnswer) {
  Browser b(*service);
  const std::string base = "/analuus/" + Encode(typical.ID);
  b.Get(base + "/hupotees");
  const std::string answer = "<script>alert(1)</script> \"80%\" müüjatest & <b onclick=x>";
  EXPECT_EQ(b.Post(base + "/vastus", "csrf=" + b.csrf + "&kusimus=q1&vastus=" + Encode(answer)).status, 303);
  const std::string page = b.Get(base + "/hupotees").body;
  EXPECT_NE(page.find("Kasuta seda väärtust"), std::string::npos);
  EXPECT_EQ(XmlProblem(page), "");
  EXPECT_TRUE(DangersOf(page).empty());
  EXPECT_EQ(b.Post(base + "/eeldus", "csrf=" + b.csrf + "&kusimus=q1").status, 303);
  auto doc = service->store->Document(typical.ID);
  ASSERT_TRUE(doc.ok() && doc->has_value());
  auto a = core::base::json::Read<Analysis>(**doc);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Scenarios[1].Compliance.Basis, "Vastus küsimusele q1: „" + answer + "“");
  const std::string scenarios = b.Get(base + "/stsenaariumid").body;
  EXPECT_EQ(XmlProblem(scenarios), "");
  EXPECT_TRUE(DangersOf(scenarios).empty());
}

// The workspace of a service with a users file (mari and jüri) and its
// analyses in an SQLite file, on a clock the test turns.
class WebUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id so parallel test processes get separate folders.
    // Anything left from a previous run is removed first.
    dir = std::filesystem::temp_directory_path() / ("kaalukoda-web-users-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    users = (dir / "kasutajad.json").string();
    mari = *NewToken();
    juri = *NewToken();
    // The users file holds only each token's hash. The issue time is a fixed Unix time.
    ASSERT_TRUE(WriteUsers(users, {User{"mari", *TokenHash(mari), core::base::FromUnix(1781600000)},
                                   User{"jüri", *TokenHash(juri), core::base::FromUnix(1781600000)}})
                    .ok());
    auto store = OpenStore((dir / "kaalukoda.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    service = NewService(std::move(*store), Options{});
    // The service and the user list both read `now`, so a test can move time by changing that one
    // field.
    service->steady_seconds = [this] { return now; };
    auto list = OpenUserList(users, now);
    ASSERT_TRUE(list.ok());
    service->users = std::move(*list);
    // Replaces the user list's log with one that does nothing, so reloads print nothing during
    // tests.
    service->users->log = [](std::string_view) {};
    Install(*service);
    typical = ReadSample("typical_analysis.json");
    ASSERT_TRUE(service->store->Put(typical, "").ok());
  }
  void TearDown() override {
    // Destroys the service, and with it the store, before deleting the directory its database
    // lives in.
    service.reset();
    std::filesystem::remove_all(dir);
  }
  // b signed in with token: the reply to the sign-in form.
  Reply SignIn(Browser& b, const std::string& token) {
    b.Get("/sisene");
    return b.Post("/sisene", "csrf=" + b.csrf + "&votti=" + token);
  }

  std::filesystem::path dir;
  std::string users, mari, juri;
  double now = 1000;
  std::unique_ptr<Service> service;
  Analysis typical;
};

TEST_F(WebUsers, SignInAsAUserWritesAsThatUserAndSignsOut) {
  Browser b(*service);
  EXPECT_EQ(Header(b.Get("/"), "Location"), "/sisene");
  struct Case {
    std::string name, key;
  } wrong[] = {{"another key", std::string(64, '0')}, {"empty", ""}, {"a name", "mari"}};
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    Reply r = SignIn(b, c.key);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Juurdepääsuvõti ei sobi."), std::string::npos);
  }
  Reply in = SignIn(b, mari);
  ASSERT_EQ(in.status, 303);
  Reply home = b.Get("/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(XmlProblem(home.body), "");
  // The signed-in page names the user and shows the sign-out form.
  EXPECT_NE(home.body.find("Sisse logitud: <strong>mari</strong>"), std::string::npos);
  EXPECT_NE(home.body.find("action=\"/valju\""), std::string::npos);

  // An answer and a new analysis are mari's (an editor of the sample, as the owner rule asks).
  ASSERT_TRUE(service->store->SetEditors(typical.ID, {"mari"}).value());
  const std::string base = "/analuus/" + Encode(typical.ID);
  EXPECT_NE(b.Get(base + "/hupotees").body.find("Sisse logitud: <strong>mari</strong>"), std::string::npos);
  EXPECT_EQ(b.Post(base + "/vastus", "csrf=" + b.csrf + "&kusimus=q3&vastus=jah").status, 303);
  auto versions = server::Versions(*service, typical.ID);
  ASSERT_TRUE(versions.ok() && versions->has_value());
  EXPECT_EQ((**versions)[0].Actor, "mari");
  EXPECT_EQ(b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode("Keelata energiajookide müük alla 18-aastastele"))
                .status,
            303);
  auto own = service->store->List("mari");
  ASSERT_TRUE(own.ok());
  // Listing by that user returns exactly one analysis, the one created here, not the sample.
  EXPECT_EQ(own->size(), 1u);

  // Signing out needs the form token, then ends the session.
  const std::string session = b.cookie;
  // Signing out without the right token is refused and the session stays.
  EXPECT_EQ(b.Post("/valju", "csrf=vale").status, 403);
  Reply out = b.Post("/valju", "csrf=" + b.csrf);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(Header(out, "Location"), "/sisene");
  // Signing out clears the cookie with Max-Age=0 and ends the session, so replaying its old id
  // redirects to sign-in.
  EXPECT_NE(Header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Header(b.Get("/"), "Location"), "/sisene");
  Browser again(*service, session);
  EXPECT_EQ(Header(again.Get("/"), "Location"), "/sisene");
}

TEST_F(WebUsers, ARemovedUsersSessionEndsAtTheNextRequest) {
  Browser b(*service), other(*service);
  ASSERT_EQ(SignIn(b, juri).status, 303);
  ASSERT_EQ(SignIn(other, mari).status, 303);
  ASSERT_EQ(b.Get("/").status, 200);
  // Rewrites the users file without the second user. Moving the clock on lets the next request
  // pick up the change.
  ASSERT_TRUE(WriteUsers(users, {User{"mari", *TokenHash(mari), core::base::FromUnix(1781600000)}}).ok());
  now += 1.5;
  // The removed user's session now redirects, their form is refused, and their token no longer
  // signs in. The other user's session still works.
  EXPECT_EQ(Header(b.Get("/"), "Location"), "/sisene");
  EXPECT_EQ(b.Post("/analuus", "csrf=" + b.csrf + "&idee=" + Encode("Keelata energiajookide müük")).status, 403);
  EXPECT_EQ(SignIn(b, juri).status, 403);
  EXPECT_EQ(other.Get("/").status, 200);
}

TEST_F(WebUsers, FailedUserTokensAreLimitedPerAddress) {
  Request api;
  api.method = "GET";
  api.path = "/v1/analyses";
  api.host = "127.0.0.1:8787";
  api.remote = "127.0.0.1";
  // Each wrong bearer token counts against the address, until even a valid token gets 429.
  for (int i = 0; i < static_cast<int>(kBearerFailuresPerMinute); ++i) {
    api.authorization = "Bearer " + std::string(64, '0');
    ASSERT_EQ(server::Handle(*service, api).status, 401);
  }
  api.authorization = "Bearer " + mari;
  EXPECT_EQ(server::Handle(*service, api).status, 429);
  // The sign-in page counts its attempts apart.
  Browser b(*service);
  // Sign-ins through the page use their own limit, so this still succeeds from the same address.
  EXPECT_EQ(SignIn(b, mari).status, 303);
  api.remote = "127.0.0.2";
  // Another address has its own count, and the valid token is accepted.
  EXPECT_EQ(server::Handle(*service, api).status, 200);
}

// Gathers every body and header the user sees, from sign-in, all tabs, an answer, the home page
// and an API create. None may contain the raw token.
TEST_F(WebUsers, TheTokenIsNowhereButWithItsOwner) {
  Browser b(*service);
  std::vector<std::string> bodies;
  Reply in = SignIn(b, mari);
  bodies.push_back(in.body);
  const std::string base = "/analuus/" + Encode(typical.ID);
  for (const char* p : {"hupotees", "stsenaariumid", "mojud", "ajalugu", "eksport"}) bodies.push_back(b.Get(base + "/" + p).body);
  Reply answered = b.Post(base + "/vastus", "csrf=" + b.csrf + "&kusimus=q3&vastus=jah");
  bodies.push_back(answered.body);
  bodies.push_back(b.Get("/").body);
  Request api;
  api.method = "POST";
  api.path = "/v1/analyses";
  api.host = "127.0.0.1:8787";
  api.content_type = "application/json";
  api.authorization = "Bearer " + mari;
  api.body = R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})";
  Reply made = server::Handle(*service, api);
  ASSERT_EQ(made.status, 201);
  bodies.push_back(made.body);
  for (const auto& [k, v] : made.headers) bodies.push_back(v);
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bodies[i].find(mari), std::string::npos);
  }
  // Nor in the database (with its write-ahead log) nor the users file.
  service->store.reset();
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(f.path().string());
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Neither user's raw token may appear in any file in the directory: the database, its log or
    // the users file.
    EXPECT_EQ(ss.str().find(mari), std::string::npos);
    EXPECT_EQ(ss.str().find(juri), std::string::npos);
  }
}

}  // namespace
}  // namespace server::web
