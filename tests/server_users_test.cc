// The users of the service through the real program: the user commands on a
// users file, and a running service that reads the file again when it changes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli_harness.h"
#include "testing/server_process.h"

namespace {

// Runs the server binary with "user" placed before the given arguments, with no extra environment
// and a time limit of 30.
tests::Run User(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"user"};
  all.insert(all.end(), args.begin(), args.end());
  return tests::RunProgram(tests::BinPath("kaalukoda-server"), all, {}, 30);
}

// The status of a GET of /v1/analyses with authorization (none when empty)
// and a claimed actor, over a fresh connection; 0 when there is no answer.
int Get(int port, const std::string& authorization, const std::string& path = "/v1/analyses") {
  int fd = tests::ConnectLoopback(port, 5);
  if (fd < 0) return 0;
  // Every request also claims an actor in a header. The 401s for a missing or unknown token show
  // that this claim alone lets no one in.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Zq-Actor: mallory\r\nConnection: close\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  // Reads until the server closes the connection, which "Connection: close" asks it to do after
  // one reply.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // atoi reads the digits after the 9-character "HTTP/1.1 " prefix and stops at the following
  // space, so "HTTP/1.1 401 …" gives 401.
  return out.starts_with("HTTP/1.1 ") ? std::atoi(out.c_str() + 9) : 0;
}

TEST(UserCommands, AddListRemoveKeepOnlyHashesInTheFile) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  // add prints the new token as 64 hex characters plus a newline on stdout, and exactly one line
  // on stderr that does not contain the token.
  tests::Run mari = User({"add", "mari", "--users", file});
  ASSERT_EQ(mari.code, 0) << mari.err;
  ASSERT_TRUE(std::regex_match(mari.out, std::regex("[0-9a-f]{64}\n"))) << mari.out;
  const std::string token = mari.out.substr(0, 64);
  EXPECT_EQ(std::count(mari.err.begin(), mari.err.end(), '\n'), 1) << mari.err;
  EXPECT_EQ(mari.err.find(token), std::string::npos);
  // The "--users=file" form is accepted as well as two separate arguments.
  tests::Run juri = User({"add", "jüri", "--users=" + file});
  ASSERT_EQ(juri.code, 0) << juri.err;
  EXPECT_NE(juri.out, mari.out);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The users file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = tests::Slurp(file);
  // The file holds neither token, only something derived from them, so reading the file does not
  // give anyone a usable key.
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find(juri.out.substr(0, 64)), std::string::npos);

  tests::Run list = User({"list", "--users", file});
  ASSERT_EQ(list.code, 0) << list.err;
  // Without multiline mode ^ matches only at the very start, so the first user added is listed
  // first, followed by a tab and an ISO date.
  EXPECT_TRUE(std::regex_search(list.out, std::regex("^mari\t\\d{4}-\\d\\d-\\d\\dT")));
  EXPECT_NE(list.out.find("\njüri\t"), std::string::npos) << list.out;
  // The list output contains no 64-hex string, so it shows no tokens or hashes.
  EXPECT_FALSE(std::regex_search(list.out, std::regex("[0-9a-f]{64}"))) << list.out;

  // Exit code 1 marks a well-formed command refused by the file's contents. Exit code 2 marks a
  // usage error and prints the usage text. In both cases stdout stays empty.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string says;
  } refused[] = {
      {"an existing name", {"add", "mari", "--users", file}, 1, "on juba olemas"},
      {"a name with a space", {"add", "mari kask", "--users", file}, 1, "tühikut"},
      {"an unknown name", {"remove", "kati", "--users", file}, 1, "ei ole"},
      {"no command", {}, 2, "Kasutus:"},
      {"an unknown command", {"rename", "mari", "--users", file}, 2, "Kasutus:"},
      {"no file", {"add", "kati"}, 2, "Kasutus:"},
      {"no file name", {"add", "kati", "--users"}, 2, "Kasutus:"},
      {"no name", {"add", "--users", file}, 2, "Kasutus:"},
      {"two names", {"remove", "mari", "jüri", "--users", file}, 2, "Kasutus:"},
      {"a name to list", {"list", "mari", "--users", file}, 2, "Kasutus:"},
      {"an unknown option", {"list", "--kiiresti", "--users", file}, 2, "Kasutus:"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    tests::Run r = User(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of the refused commands changed a byte of the file.
  EXPECT_EQ(tests::Slurp(file), stored);

  tests::Run removed = User({"remove", "mari", "--users", file});
  ASSERT_EQ(removed.code, 0) << removed.err;
  list = User({"list", "--users", file});
  EXPECT_EQ(list.out.find("mari"), std::string::npos);
  EXPECT_NE(list.out.find("jüri"), std::string::npos);
}

TEST(UserCommands, AddsAtOnceAllLand) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  // In sh -c, $0 and $1 are the next two arguments: the binary path and the file path. The eight
  // adds run as background jobs, and wait holds the shell until all have finished.
  const std::string script = "for i in 1 2 3 4 5 6 7 8; do \"$0\" user add kasutaja$i --users \"$1\" >/dev/null 2>&1 & done; wait";
  tests::Run r = tests::RunProgram("/bin/sh", {"-c", script, tests::BinPath("kaalukoda-server"), file}, {}, 60);
  ASSERT_EQ(r.code, 0) << r.err;
  tests::Run list = User({"list", "--users", file});
  // One line per user: eight lines mean no concurrent add lost another's entry.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 8) << list.out;
}

TEST(UserCommands, ADamagedFileIsRefusedAndLeftAsItWas) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  // Cut off in the middle of a value, so this is not valid JSON.
  const std::string damaged = "{\"users\": [{\"name\": \"mari\", \"token_sha256\": ";
  tests::Spit(file, damaged);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "kati", "--users", file}, {"remove", "mari", "--users", file}, {"list", "--users", file}}) {
    SCOPED_TRACE(args[0]);
    tests::Run r = User(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("on vigane"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Every command refused the damaged file, and none of them rewrote it.
  EXPECT_EQ(tests::Slurp(file), damaged);
}

TEST(UsersService, StartIsRefusedWithoutAUsableFileOrBesideTheSharedToken) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  ASSERT_EQ(User({"add", "mari", "--users", file}).code, 0);
  // A lone "{" is incomplete JSON, so this file opens but cannot be parsed.
  tests::Spit(dir / "vigane.json", "{");
  struct Case {
    std::string name, users;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {"with the shared token", file, {"KAALUKODA_SERVER_TOKEN=jagatud"}, "ei sobi kokku"},
      {"a missing file", dir / "puudub.json", {}, "ei saa avada"},
      {"a damaged file", dir / "vigane.json", {}, "on vigane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::Run r = tests::RunProgram(tests::BinPath("kaalukoda-server"),
                                     {"--db", ":memory:", "--listen", "127.0.0.1:0", "--users", c.users}, c.env, 30);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Besides naming the cause, every refusal also says that the service was not started.
    EXPECT_NE(r.err.find("teenust ei käivitatud"), std::string::npos) << r.err;
  }
}

TEST(UsersService, ARemovedUserIsRefusedWithoutARestartAndTokensStayOutOfTheLog) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  tests::Run mari = User({"add", "mari", "--users", file});
  tests::Run juri = User({"add", "jüri", "--users", file});
  ASSERT_EQ(mari.code, 0);
  ASSERT_EQ(juri.code, 0);
  const std::string a = mari.out.substr(0, 64), b = juri.out.substr(0, 64);
  auto server = tests::StartServer({"--db", ":memory:", "--users", file});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  EXPECT_EQ(Get(port, "Bearer " + a), 200);
  // The second token also travels in the query string. The log checks further down show that it is
  // left out of the log there too.
  EXPECT_EQ(Get(port, "Bearer " + b, "/v1/analyses?owner=" + b), 200);
  EXPECT_EQ(Get(port, ""), 401);
  // Sixty-four zeros look like a token but match no user, and get the same 401 as no token at all.
  EXPECT_EQ(Get(port, "Bearer " + std::string(64, '0')), 401);

  ASSERT_EQ(User({"remove", "mari", "--users", file}).code, 0);
  // The service looks at the file at most once a second: ask until it has.
  int status = 0;
  // Polls for up to 100 × 50 ms, about five seconds, which leaves room for the service's periodic
  // re-read of the file.
  for (int i = 0; i < 100 && status != 401; ++i) {
    status = Get(port, "Bearer " + a);
    if (status != 401) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 401);
  // Removing one user leaves the other user's token working.
  EXPECT_EQ(Get(port, "Bearer " + b), 200);

  // A file that disappears lets no one in (503), with one line in the log.
  ::unlink(file.c_str());
  status = 0;
  for (int i = 0; i < 100 && status != 503; ++i) {
    status = Get(port, "Bearer " + b);
    if (status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 503);
  // Once the file is gone every request keeps getting 503, and these repeats feed the
  // single-log-line check below.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(port, "Bearer " + b), 503);
  EXPECT_EQ((*server)->Stop(SIGTERM), 0);
  const std::string log = (*server)->Log();
  EXPECT_NE(log.find("GET /v1/analyses"), std::string::npos) << log;
  EXPECT_EQ(log.find(a), std::string::npos) << log;
  EXPECT_EQ(log.find(b), std::string::npos) << log;
  size_t said = 0;
  // Counts how often the refusal message appears. ++at moves past each match so the next find
  // starts after it.
  for (size_t at = 0; (at = log.find("keeldutakse igast võtmest", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << log;
}

// One exchange over a fresh connection: the reply's status, headers and body.
struct Answer {
  // Stays 0 when no connection or no HTTP/1.1 status line came back.
  int status = 0;
  std::string head, body;
  // Searches the headers case-insensitively for the name after a CRLF, so the status line is never
  // matched. The name goes into the regex unescaped, and a missing header gives "".
  std::string Header(const std::string& name) const {
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))) return "";
    return m[1];
  }
};

Answer Send(int port, const std::string& method, const std::string& path, const std::string& headers,
            const std::string& body = "", const std::string& type = "application/json") {
  Answer a;
  int fd = tests::ConnectLoopback(port, 10);
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers;
  // POST and PATCH always declare a type and length, so a request with an empty body still carries
  // "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PATCH") {
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (!out.starts_with("HTTP/1.1 ")) return a;
  a.status = std::atoi(out.c_str() + 9);
  // Headers end at the first blank line. Without one, substr(0, npos) makes the whole reply the
  // head and the body stays empty.
  size_t end = out.find("\r\n\r\n");
  a.head = out.substr(0, end);
  a.body = end == std::string::npos ? "" : out.substr(end + 4);
  return a;
}

// Returns a complete header line ending in CRLF, ready to pass as Send's headers.
std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.'. UTF-8 letters are
// encoded byte by byte: a space becomes %20, and a two-byte letter becomes two escapes.
std::string FormValue(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      // b holds '%', two hex digits and the terminator, which is exactly 4 bytes for one unsigned
      // char.
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// A signed-in browser of the workspace: its cookie and the form token of the last page.
struct Browser {
  int port;
  std::string cookie, csrf;
  // Updates the cookie only when a Set-Cookie carries the session cookie, and the form token only
  // when the body has a csrf field. Otherwise the old values stay, so each Post should follow a
  // Get of the page holding its form.
  void Keep(const Answer& a) {
    std::smatch m;
    std::string set = a.Header("Set-Cookie");
    // Keeps only the name=value part before the first ';', leaving out the cookie's attributes.
    if (std::regex_search(set, m, std::regex("^(kaalukoda_sessioon=[^;]*)"))) cookie = m[1];
    if (std::regex_search(a.body, m, std::regex("name=\"csrf\" value=\"([^\"]*)\""))) csrf = m[1];
  }
  Answer Get(const std::string& path) {
    Answer a = Send(port, "GET", path, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
    Keep(a);
    return a;
  }
  Answer Post(const std::string& path, const std::string& form) {
    // Every form post sends the kept cookie and puts the last form token first in the body.
    Answer a = Send(port, "POST", path, "Cookie: " + cookie + "\r\n", "csrf=" + csrf + "&" + form,
                    "application/x-www-form-urlencoded");
    Keep(a);
    return a;
  }
  // Fetches the sign-in page first to obtain a form token, then posts the key. A 303 redirect
  // counts as signed in.
  bool SignIn(const std::string& token) {
    Get("/sisene");
    return Post("/sisene", "votti=" + token).status == 303;
  }
};

TEST(UsersService, OnlyTheOwnerEditorsAndAdministratorsChangeAnAnalysisThroughTheApiAndThePages) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  tests::Run alice = User({"add", "alice", "--users", file});
  tests::Run bob = User({"add", "bob", "--users", file});
  // --admin makes this user an administrator, who can delete an analysis it neither owns nor
  // edits.
  tests::Run admin = User({"add", "juhan", "--admin", "--users", file});
  ASSERT_EQ(alice.code, 0) << alice.err;
  ASSERT_EQ(bob.code, 0) << bob.err;
  ASSERT_EQ(admin.code, 0) << admin.err;
  EXPECT_NE(User({"list", "--users", file}).out.find("juhan\t"), std::string::npos);
  const std::string a = alice.out.substr(0, 64), b = bob.out.substr(0, 64), j = admin.out.substr(0, 64);
  auto server = tests::StartServer({"--db", ":memory:", "--users", file, "--no-samples"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;

  Answer made = Send(port, "POST", "/v1/analyses", Bearer(a),
                     R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::smatch m;
  // The new analysis's id and its first question's id are taken from the reply so that later
  // requests can target them.
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("\"id\":\"([^\"]+)\"")));
  const std::string id = m[1];
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("\"questions\":\\[\\{\"id\":\"([^\"]+)\"")));
  const std::string q = m[1];
  const std::string item = "/v1/analyses/" + id;
  const std::string answer = R"({"question_id":")" + q + R"(","answer":"Umbes 30% noortest"})";
  // Five writes to the owner's analysis. An editor may do the first three, but naming editors and
  // deleting are left to the owner and administrators.
  struct Write {
    std::string name, method, path, body;
  } writes[] = {
      {"answer", "POST", item + "/answers", answer},
      {"edit", "PATCH", item, R"({"horizon": 7})"},
      {"restore", "POST", item + "/restore", R"({"version": 1})"},
      {"editors", "PATCH", item, R"({"editors": ["bob"]})"},
      {"delete", "DELETE", item, ""},
  };
  // A refused write answers 403 with a fixed message, the same through the API and the pages.
  auto refused = [&](const std::string& token, const Write& w) {
    SCOPED_TRACE(w.name);
    Answer out = Send(port, w.method, w.path, Bearer(token), w.body);
    EXPECT_EQ(out.status, 403) << out.body;
    EXPECT_NE(out.body.find("Sul ei ole selle analüüsi muutmise õigust."), std::string::npos) << out.body;
  };
  for (const auto& w : writes) refused(b, w);
  EXPECT_EQ(Send(port, "GET", item, Bearer(b)).status, 200);  // everyone reads

  // The pages: bob signs in and is refused every form of alice's analysis.
  Browser web{port, "", ""};
  ASSERT_TRUE(web.SignIn(b));
  const std::string page = "/analuus/" + id;
  ASSERT_EQ(web.Get(page + "/hupotees").status, 200);
  Answer pageAnswer = web.Post(page + "/vastus", "kusimus=" + FormValue(q) + "&vastus=" + FormValue("Umbes pool"));
  EXPECT_EQ(pageAnswer.status, 403);
  EXPECT_NE(pageAnswer.body.find("Sul ei ole selle analüüsi muutmise õigust."), std::string::npos);
  // Each Get before a Post refreshes the form token from the page that holds that form.
  web.Get(page + "/stsenaariumid");
  EXPECT_EQ(web.Post(page + "/eeldused", "horizon=9").status, 403);
  web.Get(page + "/ajalugu");
  EXPECT_EQ(web.Post(page + "/taasta", "n=1").status, 403);
  EXPECT_EQ(web.Post(page + "/toimetajad", "toimetajad=bob").status, 403);
  // None of the refused writes created a version, so version 2 does not exist yet.
  EXPECT_EQ(Send(port, "GET", item + "/versions", Bearer(a)).body.find("\"version\":2"), std::string::npos);

  // alice names bob an editor on the history page: bob writes, but neither deletes nor names editors.
  Browser owner{port, "", ""};
  ASSERT_TRUE(owner.SignIn(a));
  Answer history = owner.Get(page + "/ajalugu");
  EXPECT_NE(history.body.find("Omanik: alice"), std::string::npos);
  EXPECT_EQ(owner.Post(page + "/toimetajad", "toimetajad=bob").status, 303);
  // The owner's form makes the other user an editor at once, and the history page now lists that
  // editor.
  EXPECT_NE(web.Get(page + "/ajalugu").body.find("Toimetajad: bob"), std::string::npos);
  web.Get(page + "/hupotees");
  EXPECT_EQ(web.Post(page + "/vastus", "kusimus=" + FormValue(q) + "&vastus=" + FormValue("Umbes pool")).status, 303);
  EXPECT_EQ(Send(port, writes[0].method, writes[0].path, Bearer(b), writes[0].body).status, 200);
  EXPECT_EQ(Send(port, writes[1].method, writes[1].path, Bearer(b), writes[1].body).status, 200);
  EXPECT_EQ(Send(port, writes[2].method, writes[2].path, Bearer(b), writes[2].body).status, 200);
  // Even as an editor, the second user is refused these last two writes.
  refused(b, writes[3]);
  refused(b, writes[4]);
  // The administrator deletes.
  EXPECT_EQ(Send(port, "DELETE", item, Bearer(j)).status, 204);
  // After the administrator deletes the analysis, even its owner gets 404.
  EXPECT_EQ(Send(port, "GET", item, Bearer(a)).status, 404);

  EXPECT_EQ((*server)->Stop(SIGTERM), 0);
  // The text log names the user of API requests and of the pages' forms.
  const std::string log = (*server)->Log();
  // Each log line holds the user's name, the quoted request line and the status, for page forms
  // and API calls alike.
  EXPECT_TRUE(std::regex_search(log, std::regex(" bob \"POST /analuus/[^ ]+/vastus\" 303 "))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(" bob \"PATCH /v1/analyses/[^ ]+\" 403 "))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(" juhan \"DELETE /v1/analyses/[^ ]+\" 204 "))) << log;
}

TEST(UsersService, AnUnreadableUsersFileRefusesEveryTokenUntilAGoodOneIsBack) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  tests::Run mari = User({"add", "mari", "--users", file});
  ASSERT_EQ(mari.code, 0);
  const std::string token = mari.out.substr(0, 64);
  const std::string good = tests::Slurp(file);
  auto server = tests::StartServer({"--db", ":memory:", "--users", file});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  ASSERT_EQ(Get(port, "Bearer " + token), 200);
  // A folder in the file's place cannot be read by anyone, root included.
  ASSERT_EQ(::rename(file.c_str(), (file + ".vana").c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  int status = 0;
  for (int i = 0; i < 100 && status != 503; ++i) {
    status = Get(port, "Bearer " + token);
    if (status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 503);
  Answer refused = Send(port, "GET", "/v1/analyses", Bearer(token));
  EXPECT_EQ(refused.status, 503);
  // The 503 explains that the user list cannot be read and carries a Retry-After header, telling
  // clients to try again later.
  EXPECT_NE(refused.body.find("Kasutajate nimekirja ei saa lugeda"), std::string::npos) << refused.body;
  EXPECT_NE(refused.Header("Retry-After"), "");
  // Pages are refused too, even a request with no token at all.
  EXPECT_EQ(Send(port, "GET", "/", "").status, 503);  // the pages too
  // A good file again: let in within a couple of seconds, with no change needed but the file's.
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  ASSERT_EQ(::rename((file + ".vana").c_str(), file.c_str()), 0);
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = Get(port, "Bearer " + token);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  // The service only reads the users file: after the outage its bytes are unchanged.
  EXPECT_EQ(tests::Slurp(file), good);
}

TEST(UserCommands, AddAndRemoveKeepTheOwnerGroupAndModeOfTheFile) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  ASSERT_EQ(User({"add", "mari", "--users", file}).code, 0);
  // Giving the file to another user needs root, so without root the test is skipped after the
  // first add.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  // As the guide has it: the service's user owns the file, root runs the command.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "kati", "--users", file}, {"remove", "mari", "--users", file}}) {
    SCOPED_TRACE(args[0]);
    tests::Run r = User(args);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so an add or remove must keep
    // those unchanged as well as 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

}  // namespace
