/*
 * Tests the analysis service client against an in-process HTTP test server. It covers escaping,
 * how replies and transport faults become a Failure with a Kind, a Cause and an Estonian user
 * message, the headers each request carries, and how redirects, compression, connection reuse and
 * TLS verification behave. Many tests build a Server whose handler returns a scripted Reply, point
 * a Client at its URL, make calls, then inspect both the outcome and the requests the server
 * recorded. Several tests expect Server::Requests() to stay empty, which proves a refused request
 * was never sent.
 */
#include "client/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/http_server.h"

namespace client {
namespace {

using core::analysis::Analysis;
using core::store::Summary;
using testing::Redirect;
using testing::Reply;
using testing::Request;
using testing::Server;
using testing::JSONReply;

// Shorthand for a context whose deadline is s seconds away. Tests that need a short or
// already-passed deadline call WithTimeout directly instead.
Context Seconds(int s) { return WithTimeout(std::chrono::seconds(s)); }

// Waits (bounded) until the server has received n requests.
bool AwaitRequests(const Server& server, size_t n) {
  // Polls every 10 ms for at most 1000 rounds, about 10 s in all. It returns false instead of
  // hanging when the count is never reached.
  for (int i = 0; i < 1000; ++i) {
    if (server.Requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Query values use form encoding. Alphanumerics and -_.~ stay as they are, a space becomes '+',
// and the other bytes in the table become %XX with upper-case hex. That includes each byte of a
// UTF-8 sequence and NUL.
TEST(Escaping, QueryValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a&b=c", "a%26b%3Dc"},
      {"+/?#%", "%2B%2F%3F%23%25"},
      {"$:@;,", "%24%3A%40%3B%2C"},
      {"ä", "%C3%A4"},
      {std::string("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

// Path segments keep $&+:=@ literally but escape '/', so a value can never split into two
// segments. A space becomes %20 here, not '+' as in query values.
TEST(Escaping, PathSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {";,?%#", "%3B%2C%3F%25%23"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D"},
      {"õun", "%C3%B5un"},
      {std::string("\0\r", 2), "%00%0D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.want);
  }
}

// p escapes the id as one segment under /v1/analyses and appends the optional pieces verbatim. The
// unescaped space in "?a=b c" shows that callers must escape any query they pass.
TEST(Escaping, AnalysisPath) {
  EXPECT_EQ(p("abc"), "/v1/analyses/abc");
  EXPECT_EQ(p("a/b c"), "/v1/analyses/a%2Fb%20c");
  EXPECT_EQ(p("x:y@z", {"/answers", "?a=b c"}), "/v1/analyses/x:y@z/answers?a=b c");
}

// Message prefers the detail and otherwise falls back to "API <status> <title>", which ends in a
// space when the title is empty. ErrorText adds the "Viga: " prefix, except for status 429, whose
// message is shown as it stands.
TEST(Errors, MessagesAndUserText) {
  struct Case {
    const char* name;
    Failure err;
    std::string message, text;
  } cases[] = {
      {"detail", {Kind::kAPI, "", {500, "Boom", "Midagi läks valesti."}}, "Midagi läks valesti.",
       "Viga: Midagi läks valesti."},
      {"title only", {Kind::kAPI, "", {500, "Boom", ""}}, "API 500 Boom", "Viga: API 500 Boom"},
      {"nothing", {Kind::kAPI, "", {502, "", ""}}, "API 502 ", "Viga: API 502 "},
      {"429 detail alone", {Kind::kAPI, "", {429, "Too Many", "Proovi tunni pärast."}}, "Proovi tunni pärast.",
       "Proovi tunni pärast."},
      {"429 without detail", {Kind::kAPI, "", {429, "Too Many", ""}}, "API 429 Too Many", "API 429 Too Many"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(c.err.api), c.message);
    // ErrorText works from err.message, not from err.api, so the message is filled in before the
    // text is checked.
    c.err.message = Message(c.err.api);
    EXPECT_EQ(ErrorText(c.err), c.text);
  }
  EXPECT_EQ(ErrorText(ErrNotFound), "Viga: ei leitud");
  EXPECT_EQ(ErrorText(ErrBusy), "Viga: teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti");
  // A zero Failure yields empty text and converts to false, which is how the tests below test for
  // success.
  EXPECT_EQ(ErrorText(Failure{}), "");
  EXPECT_FALSE(Failure{});
  EXPECT_TRUE(Is(ErrNotFound, ErrNotFound));
  EXPECT_FALSE(Is(ErrBusy, ErrNotFound));
}

TEST(Errors, RecordWireForm) {
  auto w = core::base::json::Write(Error{418, "teekann", "<x>"});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, R"({"status":418,"title":"teekann","detail":"\u003cx\u003e"})");
}

// Every reply of the service as the client turns it into an outcome.
TEST(Replies, StatusAndBody) {
  enum Op { kList, kGet };
  struct Case {
    const char* name;
    Op op;
    int status;
    std::string body;
    Kind kind;
    std::string message;  // for failures
    // Checked only for kAPI cases. "502 body status 418" shows that a numeric status in the body
    // overrides the HTTP one. The null and string cases keep the HTTP status, and a 404 maps to
    // kNotFound whatever its body says.
    std::int64_t api_status = 0;
  } cases[] = {
      {"list empty body", kList, 200, "", Kind::kJSON, "analüüsiteenuse vastus on tühi"},
      {"list null", kList, 200, "null", Kind::kNone, ""},
      {"list empty array", kList, 200, "[]", Kind::kNone, ""},
      {"get empty body", kGet, 200, "", Kind::kJSON, "analüüsiteenuse vastus on tühi"},
      {"get 204", kGet, 204, "", Kind::kJSON, "analüüsiteenuse vastus on tühi"},
      {"get not JSON", kGet, 200, "<html></html>", Kind::kJSON, ""},
      {"get wrong shape", kGet, 200, "[]", Kind::kJSON, ""},
      {"404 with detail", kGet, 404, R"({"status":404,"title":"Not Found","detail":"pole"})", Kind::kNotFound,
       "ei leitud"},
      {"404 with body status 200", kGet, 404, R"({"status":200})", Kind::kNotFound, "ei leitud"},
      {"503", kList, 503, R"({"detail":"hõivatud"})", Kind::kBusy,
       "teenus on hetkel hõivatud, proovi mõne sekundi pärast uuesti"},
      {"429", kList, 429, R"({"status":429,"title":"Too Many Requests","detail":"Liiga palju päringuid."})",
       Kind::kAPI, "Liiga palju päringuid.", 429},
      {"500 title only", kGet, 500, R"({"title":"Internal"})", Kind::kAPI, "API 500 Internal", 500},
      {"500 detail", kGet, 500, R"({"title":"Internal","detail":"Andmebaas puhkab."})", Kind::kAPI,
       "Andmebaas puhkab.", 500},
      {"500 web page", kGet, 500, "<html><body>oops</body></html>", Kind::kAPI, "API 500 ", 500},
      {"500 empty body", kList, 500, "", Kind::kAPI, "API 500 ", 500},
      {"500 status null", kList, 500, R"({"status":null,"title":"T"})", Kind::kAPI, "API 500 T", 500},
      {"500 wrong type", kList, 500, R"({"status":"x","detail":"d"})", Kind::kAPI, "API 500 ", 500},
      {"502 body status 418", kGet, 502, R"({"status":418,"title":"teapot"})", Kind::kAPI, "API 418 teapot", 418},
      {"302 without location", kGet, 302, "", Kind::kAPI, "API 302 ", 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server whose handler captures c by reference. It is only called
    // during this iteration's request.
    Server server([&](const Request&) { return JSONReply(c.status, c.body); });
    Client api = NewClient(server.URL(), "");
    Failure err;
    if (c.op == kList) {
      auto got = api.List(Seconds(10), "");
      err = got.error;
      if (!err) {
        // On success, a null or [] body yields an empty list, so the value is checked only when no
        // error came back.
        EXPECT_TRUE(got.value.empty());
      }
    } else {
      auto got = api.Get(Seconds(10), "a1");
      err = got.error;
      if (!err) {
        EXPECT_EQ(got.value, Analysis{});
      }
    }
    EXPECT_EQ(err.kind, c.kind) << err.message;
    // A kJSON case with an empty expected message requires only that some decoder message exists;
    // the parser's wording is not pinned.
    if (c.kind == Kind::kJSON && c.message.empty()) {
      EXPECT_FALSE(err.message.empty());
    } else if (c.kind != Kind::kNone) {
      EXPECT_EQ(err.message, c.message);
    }
    if (c.kind == Kind::kAPI) {
      EXPECT_EQ(err.api.Status, c.api_status);
    }
  }
}

TEST(Replies, DecodesRecords) {
  const std::string list =
      R"([{"id":"a1","title":"Esimene","seeded":true,"updated_at":"2024-05-01T10:00:00+02:00"},)"
      R"({"id":"b2","title":"Teine","seeded":false,"updated_at":"2024-05-02T00:00:00Z"}])";
  const std::string doc = R"({"id":"a1","title":"Pealkiri","idea":"Idee","horizon":5,"notice":"Näide"})";
  // The handler tells List from Get by the "/v1/analyses?" prefix of List's target, which carries
  // the owner query even when the owner is empty.
  Server server([&](const Request& r) { return JSONReply(200, r.target.starts_with("/v1/analyses?") ? list : doc); });
  Client api = NewClient(server.URL(), "");
  auto got_list = api.List(Seconds(10), "");
  ASSERT_FALSE(got_list.error) << got_list.error.message;
  ASSERT_EQ(got_list.value.size(), 2u);
  EXPECT_EQ(got_list.value[0].ID, "a1");
  EXPECT_TRUE(got_list.value[0].Seeded);
  EXPECT_EQ(got_list.value[1].Title, "Teine");
  auto got = api.Get(Seconds(10), "a1");
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.value.Title, "Pealkiri");
  EXPECT_EQ(got.value.Horizon, 5);
  EXPECT_EQ(got.value.Notice, "Näide");
}

// Five calls in a fixed order, so reqs[i] below matches the i-th call. They are a List with owner
// and token, an anonymous List, a Get with an awkward id, a POST with a body, and a bodiless
// DELETE.
TEST(Requests, PathsAndHeaders) {
  Server server([](const Request& r) { return JSONReply(200, r.target.starts_with("/v1/analyses?") ? "[]" : "{}"); });
  Client with_token = NewClient(server.URL(), "s3cr3t-token");
  Client without = NewClient(server.URL(), "");
  ASSERT_FALSE(with_token.List(Seconds(10), "Mari Maasikas & Co/ä").error);
  ASSERT_FALSE(without.List(Seconds(10), "").error);
  ASSERT_FALSE(with_token.Get(Seconds(10), "id/with space:and@at").error);
  Analysis created;
  ASSERT_FALSE(with_token.Do(Seconds(10), "POST", "/v1/analyses", "", NewAnalysis{"Lasteaiakohtade arv kasvab"},
                             created));
  // None{} on both sides means there is no request body to write and no reply to decode.
  ASSERT_FALSE(without.Do(Seconds(10), "DELETE", p("x"), "", None{}, None{}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const Request& r : reqs) {
    SCOPED_TRACE(r.raw);
    // Exactly one Accept header on every request, whatever its method or body.
    EXPECT_EQ(r.Count("Accept"), 1);
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  // The owner travels as the query value and, unchanged, as the actor.
  EXPECT_EQ(reqs[0].method, "GET");
  // Following QueryEscape: '+' for the spaces, %26 for '&', %2F for '/', and %C3%A4 for the two
  // UTF-8 bytes of 'ä'.
  EXPECT_EQ(reqs[0].target, "/v1/analyses?owner=Mari+Maasikas+%26+Co%2F%C3%A4");
  EXPECT_EQ(reqs[0].Header("X-Zq-Actor"), "Mari Maasikas & Co/ä");
  EXPECT_EQ(reqs[0].Count("X-Zq-Actor"), 1);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(reqs[0].Count("Authorization"), 1);
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  // Searching the raw bytes pins the header name's exact spelling and that it starts a line after
  // a CRLF.
  EXPECT_NE(reqs[0].raw.find("\r\nX-Zq-Actor: "), std::string::npos);
  EXPECT_NE(reqs[0].raw.find("\r\nAuthorization: Bearer "), std::string::npos);
  // An empty owner: an empty query value and no actor; no token, no Authorization.
  EXPECT_EQ(reqs[1].target, "/v1/analyses?owner=");
  EXPECT_FALSE(reqs[1].Header("X-Zq-Actor"));
  EXPECT_FALSE(reqs[1].Header("Authorization"));
  // An id stays one path segment.
  EXPECT_EQ(reqs[2].target, "/v1/analyses/id%2Fwith%20space:and@at");
  EXPECT_FALSE(reqs[2].Header("X-Zq-Actor"));
  EXPECT_FALSE(reqs[2].Header("Content-Type"));
  EXPECT_TRUE(reqs[2].body.empty());
  // Creating: a JSON body with its content type.
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].target, "/v1/analyses");
  EXPECT_EQ(reqs[3].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].Count("Content-Type"), 1);
  EXPECT_EQ(reqs[3].body, R"({"idea":"Lasteaiakohtade arv kasvab"})");
  EXPECT_FALSE(reqs[3].Header("X-Zq-Actor"));
  // Another method without a body carries no content type either.
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_FALSE(reqs[4].Header("Content-Type"));
  // Compressed replies are welcome.
  EXPECT_TRUE(reqs[0].Header("Accept-Encoding"));
}

// Header values containing CR, LF or NUL must fail as kRequest before anything is sent. Both token
// and owner are tried, because each ends up in a header.
TEST(Requests, LineBreaksInHeaderValuesAreRefused) {
  Server server([](const Request&) { return JSONReply(200, "[]"); });
  struct Case {
    const char* name;
    std::string token, owner;
  } cases[] = {
      {"CR LF in token", "abc\r\nX-Evil: 1", ""},
      {"LF in token", "abc\nX", ""},
      {"NUL in token", std::string("abc\0def", 7), ""},
      {"CR in owner", "tok", "mari\rX-Evil: 1"},
      {"NUL in owner", "tok", std::string("mari\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client api = NewClient(server.URL(), c.token);
    auto got = api.List(Seconds(10), c.owner);
    EXPECT_EQ(got.error.kind, Kind::kRequest);
    // The message must not repeat the offending value, so neither the token nor the owner text
    // reaches the user.
    EXPECT_EQ(got.error.message.find("abc"), std::string::npos);
    EXPECT_EQ(got.error.message.find("mari"), std::string::npos);
  }
  // The one server shared by all cases must have received nothing.
  EXPECT_EQ(server.Requests().size(), 0u);
}

// Unusable base URLs and method tokens fail as kRequest before any connection is made.
TEST(Requests, UnfitAddressOrMethod) {
  Server server([](const Request&) { return JSONReply(200, "[]"); });
  struct Case {
    const char* name;
    std::string base, method;
  } cases[] = {
      {"empty base", "", "GET"},
      {"no scheme", "localhost:1", "GET"},
      {"space in host", "http://exa mple.org", "GET"},
      {"bad method", server.URL(), "GE T"},
      {"empty method", server.URL(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client api = NewClient(c.base, "");
    Failure err = api.Do(Seconds(10), c.method, "/v1/analyses", "", None{}, None{});
    EXPECT_EQ(err.kind, Kind::kRequest) << err.message;
  }
  // A scheme other than http and https is refused by the layer.
  Client ftp = NewClient("ftp://127.0.0.1:1", "");
  Failure err = ftp.Do(Seconds(10), "GET", "/v1/analyses", "", None{}, None{});
  // Unlike the cases above, this well-formed URL passes the client's own check, so its refusal
  // comes back as kNoReply.
  EXPECT_EQ(err.kind, Kind::kNoReply);
  EXPECT_EQ(server.Requests().size(), 0u);
}

// A NaN has no JSON form, so encoding the body fails with kJSON and the request is never sent.
TEST(Requests, BodyThatCannotBeWritten) {
  Server server([](const Request&) { return JSONReply(200, ""); });
  Client api = NewClient(server.URL(), "");
  core::source::Point bad;
  bad.Value = std::nan("");
  Failure err = api.Do(Seconds(10), "POST", "/v1/analyses", "", bad, None{});
  EXPECT_EQ(err.kind, Kind::kJSON);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Faults, NoReply) {
  // Headers held back past the deadline.
  {
    Server server([](const Request&) {
      Reply r;
      r.hold = true;
      return r;
    });
    Client api = NewClient(server.URL(), "");
    // A 300 ms caller deadline against a server that never sends headers. The caller's deadline
    // expired, so Cause is kDeadline.
    auto got = api.Get(WithTimeout(std::chrono::milliseconds(300)), "a1");
    EXPECT_EQ(got.error.kind, Kind::kNoReply);
    EXPECT_EQ(got.error.cause, Cause::kDeadline);
  }
  // A connection refused.
  {
    Client api = NewClient("http://127.0.0.1:" + std::to_string(testing::FreePort()), "");
    auto got = api.List(Seconds(10), "");
    EXPECT_EQ(got.error.kind, Kind::kNoReply);
    EXPECT_EQ(got.error.cause, Cause::kNone);
  }
  // The layer's own limit, well before the caller's deadline.
  {
    Server server([](const Request&) {
      Reply r;
      r.hold = true;
      return r;
    });
    // The transport's own limit here is 300 ms, far below the 30 s caller deadline. The timeout
    // belongs to the layer, and Cause stays kNone.
    Client api{server.URL(), "", NewHTTP(std::chrono::milliseconds(300))};
    auto got = api.Get(Seconds(30), "a1");
    EXPECT_EQ(got.error.kind, Kind::kNoReply);
    EXPECT_EQ(got.error.cause, Cause::kNone);
  }
  // A deadline already passed: nothing is sent.
  {
    Server server([](const Request&) { return JSONReply(200, ""); });
    Client api = NewClient(server.URL(), "");
    // -1 s puts the deadline in the past, so the call fails at once and the server records
    // nothing.
    auto got = api.Get(WithTimeout(std::chrono::seconds(-1)), "a1");
    EXPECT_EQ(got.error.cause, Cause::kDeadline);
    EXPECT_EQ(server.Requests().size(), 0u);
  }
}

// A second thread cancels the context only once the server holds the request, so the cancellation
// lands mid-flight, not before sending.
TEST(Faults, Cancellation) {
  Server server([](const Request&) {
    Reply r;
    r.hold = true;
    return r;
  });
  Client api = NewClient(server.URL(), "");
  Context ctx = Seconds(60);
  std::thread canceller([&] {
    // If the request never shows up within about 10 s, no cancel happens and the Get runs to its
    // 60 s deadline, which the cause check then catches.
    if (AwaitRequests(server, 1)) Cancel(ctx);
  });
  auto got = api.Get(ctx, "a1");
  canceller.join();
  EXPECT_EQ(got.error.kind, Kind::kNoReply);
  EXPECT_EQ(got.error.cause, Cause::kCancelled);
  EXPECT_EQ(got.error.message, "päring katkestati");

  // Cancelled before the start: nothing more is sent.
  auto again = api.Get(ctx, "a1");
  EXPECT_EQ(again.error.cause, Cause::kCancelled);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Builds a reply sent as raw bytes. The cases below expect Cause::kDeadline with stall set and
// kNone without it, so stall separates a body that stops arriving from one cut short.
Reply Raw(std::string raw, bool stall) {
  Reply r;
  r.raw = std::move(raw);
  r.stall = stall;
  return r;
}

// A success status whose body does not arrive whole is a failure, never a
// record made of what happened to arrive; an error status keeps what was read.
TEST(Faults, SuccessReplyNotWhole) {
  // Content-Length 1000 promises more than any case sends. Every 200 body here is short of its
  // length, even the one that is a complete JSON document.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  const std::string created = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    Kind kind;
    Cause cause;
  } cases[] = {
      {"stalls mid-document", Raw(head + R"({"id":"a1","title":"Pool)", true), Kind::kCutOff, Cause::kDeadline},
      {"stalls before the first byte", Raw(head, true), Kind::kCutOff, Cause::kDeadline},
      {"cut mid-document", Raw(head + R"({"id":"a1","ti)", false), Kind::kCutOff, Cause::kNone},
      {"cut after a whole document", Raw(head + R"({"id":"a1"})", false), Kind::kCutOff, Cause::kNone},
      {"created, cut before the first byte", Raw(created, false), Kind::kCutOff, Cause::kNone},
      {"error status, stalled body", Raw("HTTP/1.1 500 Oops\r\nContent-Length: 99\r\n\r\n{\"detail\":\"x\"}", true),
       Kind::kAPI, Cause::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return c.reply; });
    Client api = NewClient(server.URL(), "");
    // The 400 ms deadline is what ends the stalling cases.
    auto got = api.Create(WithTimeout(std::chrono::milliseconds(400)), "Lasteaiakohtade arv kasvab", "");
    EXPECT_EQ(got.error.kind, c.kind) << got.error.message;
    EXPECT_EQ(got.error.cause, c.cause);
    if (c.kind == Kind::kAPI) {
      // For an error status, the partial body {"detail":"x"} still supplies the message.
      EXPECT_EQ(got.error.message, "x");
    }
    long status = 0;
    std::string bytes;
    // Send reports the same truncation kinds but treats an error status as a completed exchange,
    // returning kNone with the status and bytes in its out parameters.
    Failure sent = Send(api, WithTimeout(std::chrono::milliseconds(400)), "GET", "/x", "", nullptr, status, bytes);
    EXPECT_EQ(sent.kind, c.kind == Kind::kAPI ? Kind::kNone : c.kind);
  }
}

TEST(Faults, ReplyOverTheLimit) {
  // kMaxReply plus 1 MiB of spaces, wrapped in brackets so the body is valid JSON that only the
  // size limit rejects.
  auto big = std::make_shared<std::string>(kMaxReply + 1024 * 1024, ' ');
  (*big)[0] = '[';
  big->back() = ']';
  // The handler reads status on each request, so assigning 500 below changes the second reply.
  int status = 200;
  Server server([&](const Request&) {
    Reply r;
    r.status = status;
    r.shared_body = big;
    return r;
  });
  Client api = NewClient(server.URL(), "");
  auto got = api.List(Seconds(30), "");
  EXPECT_EQ(got.error.kind, Kind::kCutOff);
  // starts_with leaves room for whatever detail follows the fixed text.
  EXPECT_TRUE(got.error.message.starts_with("analüüsiteenuse vastus on liiga suur (üle 32 MiB)")) << got.error.message;
  // An error status is reported with what was read.
  status = 500;
  got = api.List(Seconds(30), "");
  // An error status over the limit is still reported from what was read. With no title or detail,
  // the message falls back to "API 500 ".
  EXPECT_EQ(got.error.kind, Kind::kAPI);
  EXPECT_EQ(got.error.message, "API 500 ");
}

// Every way a request can fail without a usable reply, in the words the user reads.
TEST(Faults, EstonianTextByKind) {
  Server held([](const Request&) {
    Reply r;
    r.hold = true;
    return r;
  });
  Server cut([](const Request&) {
    // A 201 reply cut off at cut_at, which the client must report as kCutOff, not as a decoded
    // record.
    Reply r = JSONReply(201, std::string(100, ' '));
    r.cut_at = 10;
    return r;
  });
  Server silent([](const Request&) {
    Reply r;
    r.drop = true;
    return r;
  });
  // Each redirect appends 'x' to the target, so the chain never repeats and only the client's
  // redirect limit ends it.
  Server loop([](const Request& r) { return Redirect(302, r.target + "x"); });
  Server to_file([](const Request&) { return Redirect(302, "file:///etc/passwd"); });
  // A port taken from FreePort with no server started on it, for the refused-connection case.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    const char* name;
    std::string base;
    std::chrono::milliseconds deadline;
    Kind kind;
    std::string prefix;  // the Estonian text
    bool detail;         // surely followed by the layer's own words in parentheses
  } cases[] = {
      {"connection refused", closed, std::chrono::seconds(10), Kind::kNoReply,
       "analüüsiteenusega ei saa ühendust (" + closed + ") (", true},
      {"no answer before the deadline", held.URL(), std::chrono::milliseconds(300), Kind::kNoReply,
       "analüüsiteenus ei vastanud 0,3 s jooksul", false},
      {"unknown host name", "http://nimi.invalid", std::chrono::seconds(5), Kind::kNoReply,
       "serveri nime „nimi.invalid“ ei leitud (", true},
      {"cut-off reply", cut.URL(), std::chrono::seconds(10), Kind::kCutOff,
       "analüüsiteenuse vastus katkes enne lõppu (", true},
      {"closed without a reply", silent.URL(), std::chrono::seconds(10), Kind::kNoReply,
       "analüüsiteenus sulges ühenduse vastamata (", true},
      {"too many redirects", loop.URL(), std::chrono::seconds(10), Kind::kNoReply, "liiga palju ümbersuunamisi (",
       true},
      {"redirect to a file", to_file.URL(), std::chrono::seconds(10), Kind::kNoReply,
       "aadressi protokoll ei ole lubatud, lubatud on http ja https (", true},
  };
  // The deadline appears with a decimal comma: 300 ms gives "0,3 s" here, and the 1500 ms limit
  // below gives "1,5 s".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client api = NewClient(c.base, "");
    auto got = api.Create(WithTimeout(c.deadline), "Lasteaiakohtade arv kasvab", "");
    // If resolving the name runs past the 5 s deadline, the case is failed with an explanation and
    // skipped, instead of reporting a confusing prefix mismatch.
    if (std::string_view(c.name) == "unknown host name" && got.error.cause == Cause::kDeadline) {
      ADD_FAILURE() << "the name was not resolved within 5 s; this machine's resolver waits for the network";
      continue;
    }
    EXPECT_EQ(got.error.kind, c.kind) << got.error.message;
    EXPECT_TRUE(got.error.message.starts_with(c.prefix)) << got.error.message;
    if (c.detail) {
      // The detail must hold at least one character between the parentheses and close with ')'.
      EXPECT_GT(got.error.message.size(), c.prefix.size() + 1);
      EXPECT_EQ(got.error.message.back(), ')') << got.error.message;
    }
    // For each kind here, ErrorText is the "Viga: " prefix followed by the message.
    EXPECT_EQ(ErrorText(got.error), "Viga: " + got.error.message);
  }
  // The layer's own limit names its length and keeps the layer's words.
  Client limited{held.URL(), "", NewHTTP(std::chrono::milliseconds(1500))};
  auto got = limited.Get(Seconds(30), "a1");
  EXPECT_TRUE(got.error.message.starts_with("analüüsiteenus ei vastanud 1,5 s jooksul (")) << got.error.message;
  // A deadline that passed before the start.
  got = limited.Get(WithTimeout(std::chrono::seconds(-1)), "a1");
  EXPECT_EQ(got.error.message, "aeg sai otsa enne päringu saatmist");
}

// Gzip-compresses a string in one pass, for a reply body marked with Content-Encoding: gzip.
std::string Gzip(std::string_view in) {
  z_stream z{};
  // zlib's windowBits of 15 + 16 selects the gzip wrapper instead of the raw zlib one.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH can
  // finish into this buffer.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Transport, CompressedReply) {
  Server server([](const Request&) {
    Reply r = JSONReply(200, Gzip(R"({"id":"gz","title":"Pakitud"})"));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  Client api = NewClient(server.URL(), "");
  auto got = api.Get(Seconds(10), "gz");
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.value.Title, "Pakitud");
}

// Three sequential Gets must share one connection. Then 6 threads making 20 calls each must all
// succeed.
TEST(Transport, ConnectionsAreReused) {
  Server server([](const Request&) { return JSONReply(200, R"({"id":"a1"})"); });
  Client api = NewClient(server.URL(), "");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(api.Get(Seconds(10), "a1").error);
  EXPECT_EQ(server.Connections(), 1);

  // Several threads on one client.
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) ok += api.Get(Seconds(10), "a1").error ? 0 : 1;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // 1 + 6 = 7: the connection reused above plus at most one new connection per concurrent thread.
  EXPECT_LE(server.Connections(), 1 + kThreads);
}

// The Authorization header follows a redirect only when both host name and port stay the same. The
// first two cases change one of them each: LocalhostURL changes the host name, and URL points at
// the other server's port.
TEST(Transport, TokenStaysWithItsHost) {
  Server other([](const Request&) { return JSONReply(200, R"({"id":"moved"})"); });
  // The handler reads location by reference, so each case sets it before its call.
  std::string location;
  Server first([&](const Request& r) {
    if (r.target.starts_with("/here")) return JSONReply(200, R"({"id":"here"})");
    return Redirect(302, location);
  });
  struct Case {
    const char* name;
    std::string location;
    bool token_follows;
  } cases[] = {
      {"another host name", other.LocalhostURL() + "/elsewhere", false},
      {"another port", other.URL() + "/elsewhere", false},
      {"the same host and port", first.URL() + "/here", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    location = c.location;
    size_t before_other = other.Requests().size(), before_first = first.Requests().size();
    Client api = NewClient(first.URL(), "s3cr3t");
    auto got = api.Get(Seconds(10), "a1");
    ASSERT_FALSE(got.error) << got.error.message;
    const Server& target = c.token_follows ? first : other;
    auto reqs = target.Requests();
    // When the token follows, first sees both the original and the redirected request, so two
    // more. Otherwise other sees exactly one.
    ASSERT_EQ(reqs.size(), (c.token_follows ? before_first + 2 : before_other + 1));
    EXPECT_EQ(reqs.back().Header("Authorization").has_value(), c.token_follows) << reqs.back().raw;
    EXPECT_EQ(reqs.back().raw.find("s3cr3t") != std::string::npos, c.token_follows);
    // The first request, to the configured base, always carries the token.
    EXPECT_EQ(first.Requests()[before_first].Header("Authorization"), "Bearer s3cr3t");
  }
}

TEST(Transport, RedirectLimits) {
  Server loop([](const Request& r) { return Redirect(302, r.target + "x"); });
  Client api = NewClient(loop.URL(), "");
  auto got = api.Get(Seconds(10), "a");
  EXPECT_EQ(got.error.kind, Kind::kNoReply);
  // 11 requests: the original plus ten followed redirects before the client gives up with
  // kNoReply.
  EXPECT_EQ(loop.Requests().size(), 11u);

  Server to_file([](const Request&) { return Redirect(302, "file:///etc/passwd"); });
  // A redirect to a non-http scheme is refused as kNoReply.
  auto file = NewClient(to_file.URL(), "").Get(Seconds(10), "a");
  EXPECT_EQ(file.error.kind, Kind::kNoReply);
}

// A request body goes to the scheme, host and port it was meant for and
// nowhere else: a redirect that would carry it elsewhere is refused.
TEST(Transport, RequestBodyStaysWithItsOrigin) {
  Server other([](const Request&) { return JSONReply(200, R"({"id":"moved"})"); });
  // The handler reads code and location on each request, so each case sets them first.
  int code = 307;
  std::string location;
  Server first([&](const Request& r) {
    if (r.target.starts_with("/here")) return JSONReply(201, R"({"id":"here"})");
    return Redirect(code, location);
  });
  const std::string refused = "analüüsiteenus suunas päringu teisele aadressile (";
  struct Case {
    const char* name;
    bool post;
    int code;
    std::string location;
    bool followed;        // the request succeeds
    // 307 and 308 keep the method and body, so following them across an origin is refused. 302 and
    // 303 turn the POST into a bodiless GET, which may go elsewhere.
    bool other_receives;  // the other server gets a request (never with the body)
  } cases[] = {
      {"307 to another port", true, 307, other.URL() + "/v1/analyses", false, false},
      {"308 to another host name", true, 308, other.LocalhostURL() + "/v1/analyses", false, false},
      {"307 within the origin", true, 307, first.URL() + "/here", true, false},
      {"303 to another port becomes a GET", true, 303, other.URL() + "/v1/analyses/moved", true, true},
      {"302 to another port becomes a GET", true, 302, other.URL() + "/v1/analyses/moved", true, true},
      {"GET, 307 to another port", false, 307, other.URL() + "/v1/analyses/moved", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code = c.code;
    location = c.location;
    size_t before = other.Requests().size();
    Client api = NewClient(first.URL(), "s3cr3t");
    // Create sends the idea as a JSON body with an owner. Get sends no body, for the last case.
    Fetched<Analysis> got = c.post ? api.Create(Seconds(10), "Lasteaiakohtade arv kasvab", "mari") : api.Get(Seconds(10), "a1");
    if (c.followed) {
      EXPECT_FALSE(got.error) << got.error.message;
    } else {
      EXPECT_EQ(got.error.kind, Kind::kNoReply);
      EXPECT_TRUE(got.error.message.starts_with(refused + other.URL().substr(0, 7))) << got.error.message;
    }
    auto reqs = other.Requests();
    EXPECT_EQ(reqs.size(), before + (c.other_receives ? 1 : 0));
    // Whatever does reach other is a bodiless GET with no token and no trace of the idea text.
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "GET");
      EXPECT_EQ(reqs[i].body, "");
      EXPECT_EQ(reqs[i].raw.find("Lasteaia"), std::string::npos);
      EXPECT_FALSE(reqs[i].Header("Authorization"));
    }
  }
}

// RedirectRefusal decides without any network, from the start URL, the Location and whether the
// request keeps a body.
TEST(Transport, WhichRedirectsAreFollowed) {
  struct Case {
    const char* name;
    std::string from, location;
    bool keeps_body;
    std::string refused;  // the start of the refusal; empty when followed
  } cases[] = {
      {"https to http", "https://a.example/v1/analyses", "http://a.example/v1/analyses", false,
       "analüüsiteenus suunas päringu krüpteerimata aadressile (http://a.example)"},
      {"https to http, relative to the scheme", "https://a.example/x", "//b.example:8080/y", false, ""},
      {"https to http with a body", "https://a.example/x", "http://a.example/x", true,
       "analüüsiteenus suunas päringu krüpteerimata aadressile"},
      {"body to another host", "https://a.example/x", "https://b.example/x", true,
       "analüüsiteenus suunas päringu teisele aadressile (https://b.example)"},
      {"body to another port", "http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x", true,
       "analüüsiteenus suunas päringu teisele aadressile (http://127.0.0.1:8081)"},
      {"body from http to https", "http://a.example/x", "https://a.example/x", true,
       "analüüsiteenus suunas päringu teisele aadressile (https://a.example)"},
      {"body to a relative path", "https://a.example/x", "/y?z=1", true, ""},
      {"body, default port spelt out, host in capitals", "http://a.example/x", "http://A.EXAMPLE:80/y", true, ""},
      {"no body to another host", "https://a.example/x", "https://b.example:8443/y", false, ""},
      {"no body from http to https", "http://a.example/x", "https://b.example/y", false, ""},
  };
  // Rules the cases pin: an absolute https-to-http redirect is refused with or without a body. A
  // body may stay only within the same scheme, host and port, compared without regard to host case
  // and counting an explicit default port as the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f = RedirectRefusal(c.from, c.location, c.keeps_body);
    if (c.refused.empty()) {
      EXPECT_FALSE(f) << f.message;
    } else {
      EXPECT_EQ(f.kind, Kind::kNoReply);
      EXPECT_TRUE(f.message.starts_with(c.refused)) << f.message;
    }
  }
}

// Starts `openssl s_server` with a fresh self-signed certificate on a free
// port; stops it on destruction.
struct TLSServer {
  // pid stays -1 and port stays 0 when setup fails; the test's ASSERT on port reports that.
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;

  TLSServer() {
    // The directory name includes this process id, so parallel test processes do not share key
    // files.
    dir = std::filesystem::temp_directory_path() / ("kaalukoda-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" + key + "' -out '" + cert +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    // The child points both stdout and stderr into the pipe, then becomes s_server on an ephemeral
    // port. It exits with 127 if exec fails.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key", key.c_str(),
               "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    // 100 polls of 100 ms each, stopping as soon as a port is read.
    for (int i = 0; i < 100 && port == 0; ++i) {  // at most 10 s
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // EOF or a read error means the child has gone, so waiting further is pointless.
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      // Waiting for the newline ensures all digits of the port have arrived before parsing.
      if (auto at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        port = std::atoi(seen.c_str() + at + 17);
      }
    }
    ::close(out[0]);
  }
  // Terminates and reaps the child, then removes the key directory, which also runs when setup
  // failed part way.
  ~TLSServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

TEST(Transport, SelfSignedCertificateIsRefused) {
  TLSServer tls;
  ASSERT_GT(tls.port, 0) << "openssl s_server did not start";
  // The client is expected to refuse the freshly generated certificate, so no request ever reaches
  // the server.
  Client api = NewClient("https://127.0.0.1:" + std::to_string(tls.port), "s3cr3t");
  auto got = api.List(Seconds(10), "");
  EXPECT_EQ(got.error.kind, Kind::kNoReply);
  EXPECT_TRUE(got.error.message.starts_with("turvalise ühenduse (TLS) kontroll ebaõnnestus (https://127.0.0.1:" +
                                            std::to_string(tls.port) + ") ("))
      << got.error.message;
  // "certificate" comes from the TLS layer's own words in the trailing parentheses.
  EXPECT_NE(got.error.message.find("certificate"), std::string::npos) << got.error.message;
}

}  // namespace
}  // namespace client
