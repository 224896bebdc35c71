// The list, get and create commands of kaalukoda-cli against a local service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http_server.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/store/store.h"
#include "kaalukoda/settings.h"
#include "tests/cli_harness.h"

namespace {

using client::testing::JSONReply;
using client::testing::Reply;
using client::testing::Request;
using client::testing::Server;

using tests::Outcome;

// Runs kaalukoda-cli with exactly the given environment.
Outcome Cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The empty string is the program's standard input; env replaces the test's own environment, so
  // no address or token variable reaches the program from outside.
  return tests::RunCli(args, "", env);
}

// The CLI's standard error and a proxy's raw request are searched for this value, to check that
// the token is never echoed.
const std::string kToken = "tok-SECRET-4242";

// The URL ends in a slash, yet the expected request targets below start with a single slash, so
// the client must drop the extra one.
std::vector<std::string> Env(const Server& server, const std::string& token = kToken) {
  return {"VELKARO_API_URL=" + server.URL() + "/", "VELKARO_API_TOKEN=" + token};
}

const std::string kDoc =
    R"({"id":"a1","title":"Lasteaiad","idea":"Lasteaiakohtade arv kasvab","seeded":false,"horizon":5})";

// A reply that announces length bytes of body and closes after doc.
Reply CutOff(int status, const std::string& doc, size_t length) {
  // The body is padded with spaces to length bytes, so the reply announces length bytes while
  // cut_at closes it after doc. With a doc of n bytes and a length of 5000, 5000 - n bytes never
  // arrive. length must be at least doc.size(), because the subtraction is unsigned.
  Reply r = JSONReply(status, doc + std::string(length - doc.size(), ' '));
  r.cut_at = doc.size();
  return r;
}

// The document as the tool writes it: the compact wire form.
std::string WireForm(const std::string& doc) {
  // Reading doc and writing it again with the same JSON code gives the compact form the tool
  // prints, so the expectations do not depend on kDoc's field order or spacing.
  auto a = core::base::json::Read<core::analysis::Analysis>(doc);
  EXPECT_TRUE(a.ok());
  return *core::base::json::Write(*a) + "\n";
}

TEST(CliList, WritesTheSummaries) {
  const std::string list = R"([{"id":"a1","title":"Esimene","seeded":true,"updated_at":"2024-05-01T10:00:00Z"}])";
  Server server([&](const Request&) { return JSONReply(200, list); });
  // The owner is sent twice: URL-encoded in the query, with its space as '+', and unchanged in the
  // actor header.
  Outcome run = Cli({"list", "--owner", "Mari Maasikas"}, Env(server));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, list + "\n");
  EXPECT_EQ(run.err, "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/analyses?owner=Mari+Maasikas");
  EXPECT_EQ(reqs[0].Header("X-Zq-Actor"), "Mari Maasikas");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + kToken);
}

// A title with bidirectional controls reorders nothing in the terminal: the
// list carries them as JSON escapes, which read back as the same title.
TEST(CliList, BidiControlsReachTheTerminalOnlyAsEscapes) {
  // The title holds embedding, override and isolate controls; the loop below checks that none of
  // the nine such code points reaches standard output raw.
  const std::string title = "ab\u202Ecd\u2066ef\u2069gh\u202Aij\u202C";
  const std::string list = "[{\"id\":\"a1\",\"title\":\"" + title + "\",\"seeded\":false}]";
  Server server([&](const Request&) { return JSONReply(200, list); });
  Outcome run = Cli({"list"}, Env(server));
  EXPECT_EQ(run.code, 0) << run.err;
  for (const char* c : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    EXPECT_EQ(run.out.find(c), std::string::npos) << run.out;
  }
  // The escapes are written with lowercase hex digits.
  EXPECT_NE(run.out.find(R"(ab\u202ecd\u2066ef\u2069gh\u202aij\u202c)"), std::string::npos) << run.out;
  // Reading the output back shows that the escapes decode to exactly the original title.
  auto back = core::base::json::Read<std::vector<core::store::Summary>>(run.out);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Title, title);
}

TEST(CliList, NoEntriesIsAnEmptyArray) {
  // Both null and an empty array from the service print as [].
  for (const char* body : {"null", "[]"}) {
    SCOPED_TRACE(body);
    Server server([&](const Request&) { return JSONReply(200, body); });
    // There is no token variable and there are three trailing slashes: the target still has one
    // leading slash, no Authorization header is sent, and with no --owner the owner parameter is
    // empty.
    Outcome run = Cli({"list"}, {"VELKARO_API_URL=" + server.URL() + "///"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "[]\n");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/v1/analyses?owner=");
    EXPECT_FALSE(server.Requests()[0].Header("Authorization"));
  }
}

TEST(CliGet, WritesTheAnalysis) {
  Server server([&](const Request&) { return JSONReply(200, kDoc); });
  // The id is percent-encoded as a single path segment, with '/' as %2F and the space as %20.
  Outcome run = Cli({"get", "a/1 b"}, Env(server));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, WireForm(kDoc));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/v1/analyses/a%2F1%20b");
}

TEST(CliCreate, SendsTheTrimmedIdea) {
  Server server([&](const Request&) { return JSONReply(201, kDoc); });
  // The leading spaces and newline and the trailing no-break space are trimmed before the idea is
  // sent.
  Outcome run = Cli({"create", "  \n Lasteaiakohtade arv kasvab\u00a0 "}, Env(server));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, WireForm(kDoc));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/analyses");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"idea":"Lasteaiakohtade arv kasvab"})");
}

TEST(CliCreate, ShortIdeaIsNotSent) {
  Server server([&](const Request&) { return JSONReply(201, kDoc); });
  // Length is counted in characters after trimming, not in bytes: 14 'õ' in 28 bytes are refused
  // while 15 are sent, and the padded short idea trims to 11 characters.
  struct Case {
    std::string idea;
    bool sent;
  } cases[] = {
      {"", false},
      {"   lühike idee   ", false},
      {"õõõõõõõõõõõõõõ", false},  // 14 characters in 28 bytes
      {" õõõõõõõõõõõõõõõ ", true},
  };
  // All cases share one server, so its request list should grow only by the ideas that are
  // accepted.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idea);
    Outcome run = Cli({"create", c.idea}, Env(server));
    if (c.sent) {
      ++sent;
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, "Kirjelda ideed vähemalt 15 tähemärgiga.\n");
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(server.Requests().size(), sent);
  }
}

TEST(CliCreate, LongIdeaIsNotSent) {
  Server server([&](const Request&) { return JSONReply(201, kDoc); });
  struct Case {
    std::string idea;
    bool sent;
    std::string err;
  } cases[] = {
      {" " + std::string(2000, 'a') + " ", true, ""},
      {std::string(2001, 'a'), false, "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki, praegu 2 001.\n"},
      {std::string(12345, 'a'), false, "Idee on liiga pikk: lubatud on kuni 2 000 tähemärki, praegu 12 345.\n"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idea.size());
    Outcome run = Cli({"create", c.idea}, Env(server));
    if (c.sent) {
      ++sent;
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(server.Requests().size(), sent);
  }
}

// Controls in a service's detail each become U+FFFD, and a line break or tab becomes a space, so
// no escape sequence reaches the terminal. Every case must exit with code 1, print nothing on
// standard output, and leave the token out of standard error.
TEST(CliErrors, UserFacingTextOnOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string err;
  } cases[] = {
      {"not found", {"get", "x"}, JSONReply(404, R"({"detail":"pole"})"), "Viga: ei leitud\n"},
      {"busy", {"list"}, JSONReply(503, ""), "Viga: teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti\n"},
      {"429", {"create", "Lasteaiakohtade arv kasvab"}, JSONReply(429, R"({"detail":"Päevane limiit on täis."})"),
       "Päevane limiit on täis.\n"},
      {"500 title", {"list"}, JSONReply(500, R"({"title":"Internal"})"), "Viga: API 500 Internal\n"},
      {"detail with a line break", {"get", "x"}, JSONReply(400, "{\"detail\":\"rida 1\\nrida 2\"}"),
       "Viga: rida 1 rida 2\n"},
      {"cut document", {"get", "x"}, JSONReply(200, R"({"id":"a1","tit)"), ""},
      {"empty list", {"list"}, JSONReply(200, ""), "Viga: analüüsiteenuse vastus on tühi\n"},
      {"created, empty", {"create", "Lasteaiakohtade arv kasvab"}, JSONReply(201, ""),
       "Viga: analüüsiteenuse vastus on tühi\n"},
      {"created, cut off", {"create", "Lasteaiakohtade arv kasvab"}, CutOff(201, kDoc, 5000),
       "Viga: analüüsiteenuse vastus katkes enne lõppu ("},
      {"escape sequences in the detail", {"get", "x"},
       JSONReply(400, R"({"detail":"\u001b[31mpunane\u001b[0m \u009b2J kell\u0007 \u202enull.exe\u007f\tlõpp"})"),
       "Viga: \uFFFD[31mpunane\uFFFD[0m \uFFFD2J kell\uFFFD \uFFFDnull.exe\uFFFD lõpp\n"},
      {"escape sequences in a 429 detail", {"list"}, JSONReply(429, R"({"detail":"oota\u001b]0;pealkiri\u0007"})"),
       "oota\uFFFD]0;pealkiri\uFFFD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return c.reply; });
    Outcome run = Cli(c.args, Env(server));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // An expected text ending in '(' is compared only as a prefix of standard error.
    if (c.err.ends_with("(")) {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    } else if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_TRUE(run.err.starts_with("Viga: ")) << run.err;
    }
    EXPECT_EQ(run.err.find(kToken), std::string::npos);
  }
}

TEST(CliErrors, TimeoutAndTransport) {
  // hold keeps the server from ever answering, so the 0.3 s timeout fires; the message shows the
  // seconds with a decimal comma.
  Server held([](const Request&) {
    Reply r;
    r.hold = true;
    return r;
  });
  Outcome late = Cli({"get", "--timeout", "0.3", "a1"}, Env(held));
  EXPECT_EQ(late.code, 1);
  EXPECT_TRUE(late.err.starts_with("Viga: analüüsiteenus ei vastanud 0,3 s jooksul")) << late.err;
  EXPECT_EQ(late.err.find('\n'), late.err.size() - 1);
  EXPECT_EQ(late.out, "");

  // Connecting to a FreePort port with no server on it is expected to fail, and the message names
  // the URL.
  const std::string closed = "http://127.0.0.1:" + std::to_string(client::testing::FreePort());
  Outcome refused = Cli({"list"}, {"VELKARO_API_URL=" + closed});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("Viga: analüüsiteenusega ei saa ühendust (" + closed + ") (")) << refused.err;
  EXPECT_EQ(late.err.find('\n'), late.err.size() - 1);

  Outcome bad_timeout = Cli({"list", "--timeout", "soon"}, Env(held));
  // A malformed --timeout and a missing id exit with code 2, not the code 1 of service errors.
  EXPECT_EQ(bad_timeout.code, 2);

  Outcome missing_id = Cli({"get"}, Env(held));
  EXPECT_EQ(missing_id.code, 2);

  // A token that would split a header is refused, and not shown.
  Outcome split = Cli({"list"}, Env(held, kToken + "\r\nX-Evil: 1"));
  // The token containing CR LF is refused before any request is sent, which is why the held server
  // records only the request that timed out.
  EXPECT_EQ(split.code, 1);
  EXPECT_TRUE(split.err.starts_with("Viga: ")) << split.err;
  EXPECT_EQ(split.err.find("SECRET"), std::string::npos);
  EXPECT_EQ(held.Requests().size(), 1u);  // only the one that timed out
}

// Without VELKARO_API_URL the default address is used; the system proxy
// settings are honoured, so a proxy sees where the request was going.
TEST(CliList, DefaultAddressThroughTheProxy) {
  // Only an https default makes the client tunnel through the proxy with CONNECT, so the test is
  // skipped otherwise.
  if (!kaalukoda::kDefaultAPIURL.starts_with("https://")) GTEST_SKIP() << "the default address is not https";
  Server proxy([](const Request&) { return JSONReply(403, ""); });
  // There is no URL variable, so the default address is used, and the proxy refuses the CONNECT
  // with 403.
  Outcome run = Cli({"list"}, {"https_proxy=" + proxy.URL(), "VELKARO_API_TOKEN=" + kToken});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.starts_with("Viga: puhverserver ei lasknud ühendust luua (vastus 403) (")) << run.err;
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  std::string host(kaalukoda::kDefaultAPIURL.substr(std::string_view("https://").size()));
  EXPECT_EQ(reqs[0].target, host + ":443");
  // The CONNECT request itself must not carry the token, which belongs only inside the tunnel.
  EXPECT_EQ(reqs[0].raw.find(kToken), std::string::npos);
}

}  // namespace
