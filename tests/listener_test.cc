// The service's HTTP listener as a real process, over raw sockets: slow
// clients, request heads and lengths that must be answered at once, HEAD,
// the connection bounds, the access log, the port and the port file, the
// drain after SIGTERM, the metrics listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"
#include "core/base/json.h"
#include "server/http/listener.h"
#include "testing/server_process.h"

// Declared here so posix_spawn in Spawn can hand the child this test process's own environment.
extern char** environ;

namespace {

// An analysis that every GET of it expects to answer 200, so each service the tests start must
// already hold it; later tests also rely on its reply being more than 12000 bytes.
const std::string kSample = "/v1/analyses/naidis-energiajoogid";

// A TCP connection to 127.0.0.1:port whose reads give up after three seconds.
int Connect(int port) { return tests::ConnectLoopback(port, 3); }

// Everything the server sends on fd until it closes or the read times out.
std::string ReadAll(int fd) {
  // Collects until recv returns 0 (the server closed) or fails, which includes the read timeout
  // set by Connect; a server that keeps the connection open therefore costs the full timeout and
  // still returns what arrived.
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends request on a fresh connection and returns all of the answer (the
// server closes after an error; requests that succeed ask it to).
std::string Exchange(int port, const std::string& request) {
  // A failed connect yields an empty answer, which Status turns into 0, so a refused connection
  // shows up as a wrong status rather than a crash.
  int fd = Connect(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // MSG_NOSIGNAL on the send above keeps a server that has already closed from killing the test
  // with SIGPIPE; whatever it did send is still read here.
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// The Host header line that names the service on port.
std::string HostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The status of a raw answer; 0 when there is none.
int Status(const std::string& answer) {
  // Only the first status line counts, so an interim "100 Continue" answer would read as 100.
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  // atoi skips the nine characters of "HTTP/1.1 " and stops at the next space: "HTTP/1.1 404 Not
  // Found" gives 404.
  return std::atoi(answer.c_str() + 9);
}

// The value of the first header line spelled exactly as name (the match is case-sensitive), or ""
// when there is none.
std::string Header(const std::string& answer, const std::string& name) {
  // The leading CRLF anchors the match to the start of a line, so a name that only ends another
  // field's name does not match.
  auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the CRLF, the name and ": ": for "Content-Type" that is 12 + 4 = 16 characters.
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// Everything after the first blank line, or "" when the head never ended; for a HEAD answer the
// body must be empty.
std::string Body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Each slow client holds a connection with a head that never ends; the service must keep answering
// others and must close those heads after its head time.
TEST(Listener, SlowClientsNeitherStallOthersNorStayOpen) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  // More slow clients than the service has request threads; each sends a
  // byte of its head every second and never finishes it.
  std::vector<int> slow;
  // Forty connections each start a request and leave a header line open, so none can be parsed and
  // none completes.
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    std::string start = "GET /v1/analyses HTTP/1.1\r\nX-Aeglane: ";
    ASSERT_GT(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  // One byte per connection per second for twelve seconds keeps each head alive byte by byte;
  // MSG_DONTWAIT stops a full or closed socket from blocking the loop.
  std::thread trickle([&] {
    for (int second = 0; second < 12 && !done.load(); ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  // Meanwhile requests on fresh connections are answered (each within the
  // three-second read bound).
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Ten requests, half a second apart, span about five seconds while the slow heads are still
    // being fed.
    std::string answer = Exchange(port, "GET " + kSample + " HTTP/1.1\r\n" + HostLine(port) + "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(answer), 200) << answer.substr(0, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  trickle.join();
  // Twelve seconds on, the service has closed every head that never ended.
  int open = 0;
  for (int fd : slow) {
    char c;
    // With MSG_DONTWAIT, EAGAIN means no data and no close, so the connection is still open; an
    // answer, an end of stream or a reset all count as the service having dealt with it.
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0);
}

TEST(Listener, ConnectionsOverThePerAddressBoundGet503) {
  // The per-address bound is set to three, and every test connection comes from the loopback
  // address.
  auto server = tests::StartServer({"--db", ":memory:", "--max-connections-per-address", "3"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::vector<int> idle;
  // Three connections that send nothing use up the bound, so the fourth below is over it.
  for (int i = 0; i < 3; ++i) idle.push_back(Connect((*server)->port));
  // No "Connection: close" is needed because the service closes after an error answer.
  std::string over = Exchange((*server)->port, "GET " + kSample + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Status(over), 503) << over;
  EXPECT_EQ(Header(over, "Content-Type"), "application/problem+json");
  for (int fd : idle) ::close(fd);
}

TEST(Listener, BadHeadsAndLengthsAreAnsweredAtOnce) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  // The body of a chunked creation; its size is counted in bytes, so each non-ASCII letter counts
  // as two.
  const std::string idea = R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})";
  std::string chunked;
  {
    std::ostringstream hex;
    // A chunk size is written in hexadecimal, followed by the chunk and the zero-size chunk that
    // ends the body.
    hex << std::hex << idea.size();
    chunked = hex.str() + "\r\n" + idea + "\r\n0\r\n\r\n";
  }
  std::string fields;
  // Seventy header lines of about a thousand bytes each, over the 70 KiB named by the case that
  // uses them.
  for (int i = 0; i < 70; ++i) fields += "X-Taide-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"POST without a length", "POST /v1/analyses HTTP/1.1\r\nHost: x\r\n\r\n", 411},
      {"PATCH without a body", "PATCH " + kSample + " HTTP/1.1\r\nHost: x\r\n\r\n", 411},
      {"negative length", "POST /v1/analyses HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"twenty-digit length", "POST /v1/analyses HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"length over 64 KiB, body not sent", "POST /v1/analyses HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n",
       413},
      {"two different lengths", "POST /v1/analyses HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
       400},
      {"line without a colon", "GET /v1/analyses HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"length and transfer coding",
       "POST /v1/analyses HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"other transfer coding", "POST /v1/analyses HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bare line feeds", "GET /v1/analyses HTTP/1.1\nHost: x\n\n", 400},
      {"two Host fields", "GET " + kSample + " HTTP/1.1\r\n" + HostLine((*server)->port) + "Host: kurjam.example\r\n\r\n",
       400},
      {"two Content-Type fields",
       "POST /v1/analyses HTTP/1.1\r\n" + HostLine((*server)->port) +
           "Content-Type: application/json\r\ncontent-type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"two Authorization fields",
       "GET /v1/analyses HTTP/1.1\r\n" + HostLine((*server)->port) +
           "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
       400},
      {"100 KB address", "GET /v1/analyses/" + std::string(100000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"70 KiB of header fields", "GET /v1/analyses HTTP/1.1\r\n" + fields + "\r\n", 431},
      {"chunked creation",
       "POST /v1/analyses HTTP/1.1\r\n" + HostLine((*server)->port) +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked,
       201},
  };
  // Each case goes on its own connection, so one refusal cannot affect the next case; the
  // twenty-digit length is above the largest 64-bit value and must still be answered 413, not 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange((*server)->port, c.request);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
    // The error's form is only checked when the status matched, so a wrong status is reported once
    // instead of as a cascade of header failures.
    if (c.status >= 400 && Status(answer) == c.status) {
      EXPECT_EQ(Header(answer, "Content-Type"), "application/problem+json");
      // The service must close after an error, since bytes left over from a rejected request would
      // otherwise be read as the next request.
      EXPECT_EQ(Header(answer, "Connection"), "close");
      EXPECT_NE(Body(answer).find("\"detail\""), std::string::npos);
    }
  }
}

TEST(Listener, HeadAnswersLikeGetWithoutTheBody) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  // Both the list and a single analysis are compared, each with its GET and HEAD on separate
  // connections.
  for (const std::string& path : {std::string("/v1/analyses"), kSample}) {
    SCOPED_TRACE(path);
    const std::string host = HostLine((*server)->port);
    std::string get = Exchange((*server)->port, "GET " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    std::string head = Exchange((*server)->port, "HEAD " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    ASSERT_EQ(Status(get), 200);
    EXPECT_EQ(Status(head), 200) << head;
    EXPECT_EQ(Header(head, "Content-Type"), Header(get, "Content-Type"));
    // HEAD must announce the length the GET body would have, while sending no body bytes.
    EXPECT_EQ(Header(head, "Content-Length"), std::to_string(Body(get).size()));
    EXPECT_EQ(Body(head), "");
  }
}

TEST(Listener, LongPathsKeepOneLogLinePerRequest) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::string long_path = "/v1/analyses/";
  // 600 encoded letters make a path of 3600 characters plus the prefix, far over the 400
  // characters a log line may take.
  for (int i = 0; i < 600; ++i) long_path += "%C3%A4";  // "ä", logged as %C3%A4
  const std::string host = HostLine((*server)->port);
  EXPECT_EQ(Status(Exchange((*server)->port, "GET " + long_path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")),
            404);
  EXPECT_EQ(Status(Exchange((*server)->port, "GET /v1/analyses HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")),
            200);
  // Stopping first lets the log be read in full before it is checked.
  ASSERT_EQ((*server)->Stop(SIGTERM), 0);
  std::istringstream log((*server)->Log());
  std::vector<std::string> requests;
  for (std::string line; std::getline(log, line);) {
    // Only access lines are kept: they are the ones holding a quoted request that starts with GET.
    if (line.find(" \"GET ") != std::string::npos) requests.push_back(line);
  }
  // Exactly two lines proves the long request was logged on one line, neither split nor dropped.
  ASSERT_EQ(requests.size(), 2u) << (*server)->Log();
  EXPECT_NE(requests[0].find("\"GET /v1/analyses/%C3%A4"), std::string::npos) << requests[0];
  // The path is cut in the log: it stays under 400 characters although the request path alone was
  // longer.
  EXPECT_LT(requests[0].size(), 400u);
  EXPECT_NE(requests[0].find("\" 404 "), std::string::npos) << requests[0];
  // Each access line ends with the request time in milliseconds.
  EXPECT_TRUE(requests[0].ends_with("ms")) << requests[0];
  EXPECT_NE(requests[1].find("\"GET /v1/analyses\" 200 "), std::string::npos) << requests[1];
  EXPECT_TRUE((*server)->Log().ends_with("\n"));
}

TEST(Listener, SecondServiceOnAUsedPortFailsToStart) {
  auto first = tests::StartServer();
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port);
  // The second instance gets five seconds to fail on the port the first one holds.
  auto second = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", address, "--db", ":memory:"}, {}, 5);
  EXPECT_EQ(second.code, 1);
  // The refusal names the address that could not be listened on.
  EXPECT_NE(second.err.find("aadressil " + address + " ei saa kuulata"), std::string::npos) << second.err;
  // The first still answers every request.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Status(Exchange((*first)->port,
                              "GET " + kSample + " HTTP/1.1\r\n" + HostLine((*first)->port) + "Connection: close\r\n\r\n")),
              200);
  }
}

TEST(Listener, PortFileIsWrittenWithoutFollowingLinks) {
  // The pid in the folder name keeps test processes running at the same time apart; leftovers from
  // an earlier run are removed first.
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-listener-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string victim = (dir / "muu-fail").string(), port_file = (dir / "port").string();
  std::ofstream(victim) << "ei tohi muutuda\n";
  // A link planted at the port file's name plus ".tmp" points at the other file, so a writer that
  // followed links would overwrite it.
  std::filesystem::create_symlink(victim, port_file + ".tmp");
  // The service runs until the two seconds are up and is then ended.
  auto run = tests::RunProgram(tests::BinPath("kaalukoda-server"),
                               {"--listen", "127.0.0.1:0", "--db", ":memory:", "--port-file", port_file}, {}, 2);
  // The file the link points at is unchanged, and the port file itself is a plain file, not the
  // link.
  EXPECT_EQ(tests::Slurp(victim), "ei tohi muutuda\n");
  EXPECT_FALSE(std::filesystem::is_symlink(port_file));
  std::string written = tests::Slurp(port_file);
  // The file holds a positive port number ending in a newline.
  EXPECT_TRUE(!written.empty() && written.back() == '\n' && std::atoi(written.c_str()) > 0) << written;

  // The folder "puudub" is never created, so the port file cannot be written there.
  const std::string unwritable = (dir / "puudub" / "port").string();
  auto refused = tests::RunProgram(tests::BinPath("kaalukoda-server"),
                                   {"--listen", "127.0.0.1:0", "--db", ":memory:", "--port-file", unwritable}, {}, 5);
  // Failing to write the port file stops the start with exit code 1 and a message naming the path.
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("pordifaili " + unwritable), std::string::npos) << refused.err;
  std::filesystem::remove_all(dir);
}

// Waits at most `seconds` for pid to end: its exit status, -1 for a signal,
// -2 when it still runs.
int WaitExit(pid_t pid, int seconds) {
  // Fifty polls of 20 ms make a second, so seconds = 15 waits about 15 seconds; WNOHANG keeps each
  // poll from blocking.
  for (int i = 0; i < seconds * 50; ++i) {
    int status = 0;
    // Any end by a signal gives -1, whatever the signal.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -2;
}

// True once the model server has received a request, within ten seconds.
bool Reached(const client::testing::Server& model) {
  // 500 polls of 20 ms bound the wait to ten seconds; the loop ends as soon as a request has been
  // recorded.
  for (int i = 0; i < 500 && model.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !model.Requests().empty();
}

std::string CreationRequest(int port) {
  // Content-Length below is body.size(), the UTF-8 length in bytes, not in letters.
  const std::string body = R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})";
  return "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Listener, SigtermFinishesTheRequestsUnderWay) {
  {
    SCOPED_TRACE("a body still arriving");
    auto server = tests::StartServer({"--db", ":memory:"});
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port;
    const std::string body = R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})";
    // Expect: 100-continue makes the service say when it has read the head, before the body is
    // sent.
    const std::string head = "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) +
                             "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    // "100 Continue" says the head has been read: the request is under way.
    char buf[64] = {};
    // The buffer is one byte larger than what is read and starts zeroed, so it always ends in a
    // terminator for the string check below.
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(std::string(buf).starts_with("HTTP/1.1 100")) << buf;
    // SIGTERM arrives while the service is waiting for the body.
    ASSERT_EQ(::kill((*server)->pid, SIGTERM), 0);
    // The pause gives the service time to act on the signal before the body comes, so the drain is
    // what carries the request through.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_GT(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), 0);
    std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(Status(answer), 201) << answer.substr(0, 300);
    // A reply given during the drain closes the connection.
    EXPECT_EQ(Header(answer, "Connection"), "close");
    const int code = WaitExit((*server)->pid, 15);
    // Setting pid to -1 marks the process as reaped so the server handle does not kill it again.
    if (code != -2) (*server)->pid = -1;  // ended; otherwise the destructor kills it
    EXPECT_EQ(code, 0) << (*server)->Log();
  }
  {
    SCOPED_TRACE("a handler still working");
    // The model answers after a second and a half, with a refused key: the
    // creation then ends with the rules' parts.
    client::testing::Server model([](const client::testing::Request&) {
      auto r = client::testing::JSONReply(401, R"({"error":"bad key"})");
      r.delay = std::chrono::milliseconds(1500);
      return r;
    });
    auto server = tests::StartServer({"--db", ":memory:", "--llm-url", model.URL(), "--llm-model", "m"});
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port;
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string request = CreationRequest(port);
    ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    // Waiting until the model has the call makes sure the handler is inside its work when the
    // signal arrives.
    ASSERT_TRUE(Reached(model));
    ASSERT_EQ(::kill((*server)->pid, SIGTERM), 0);
    // ReadAll blocks until the service closes; the model answers after 1.5 seconds, well within
    // the wait.
    std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(Status(answer), 201) << answer.substr(0, 300);
    // No new connection is taken meanwhile.
    int late = Connect(port);
    // A negative result means the connection was refused.
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    const int code = WaitExit((*server)->pid, 15);
    if (code != -2) (*server)->pid = -1;  // ended; otherwise the destructor kills it
    EXPECT_EQ(code, 0) << (*server)->Log();
    // The log states that the drain has begun and how long it may take.
    EXPECT_NE((*server)->Log().find("lõpetan pooleliolevad päringud (kuni 10 s)"), std::string::npos)
        << (*server)->Log();
  }
}

TEST(Listener, RequestsStillRunningAfterTheDrainBoundAreCut) {
  // The model never answers; the call would wait its 60 s.
  client::testing::Server model([](const client::testing::Request&) {
    client::testing::Reply r;
    r.hold = true;
    return r;
  });
  auto server = tests::StartServer({"--db", ":memory:", "--llm-url", model.URL(), "--llm-model", "m"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  int fd = Connect((*server)->port);
  ASSERT_GE(fd, 0);
  const std::string request = CreationRequest((*server)->port);
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  ASSERT_TRUE(Reached(model));
  ASSERT_EQ(::kill((*server)->pid, SIGTERM), 0);
  // Thirty seconds leaves room for the drain bound and the exit after it.
  const int code = WaitExit((*server)->pid, 30);
  if (code != -2) (*server)->pid = -1;
  // Cutting off a request at the drain bound makes the service exit with code 1, not 0.
  EXPECT_EQ(code, 1);
  ::close(fd);
  EXPECT_NE((*server)->Log().find("ei lõppenud 10 s jooksul"), std::string::npos) << (*server)->Log();
  // The model is stopped last, after the service that called it is gone.
  model.Stop();
}

TEST(Listener, NeitherLogFormatHoldsTokensCookiesQueriesOrBodies) {
  // Each value is distinct enough that finding it anywhere in the log means it leaked.
  const std::string token = "tokenisaladus-4711-0123456789abcdef", cookie = "kupsisesaladus-0815", owner = "omanikusaladus",
                    idea = "Keelata energiajookide müük alla 18-aastastele, sisusaladus.";
  // Both access-log formats are run against the same requests on a fresh service.
  for (std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    auto server = tests::StartServer({"--db", ":memory:", "--access-log", format},
                                     {"KAALUKODA_SERVER_TOKEN=" + token});
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port;
    // Every case except the last carries the bearer token, a cookie and an actor header.
    const std::string secrets = "Authorization: Bearer " + token + "\r\nCookie: kaalukoda_sessioon=" + cookie +
                                "\r\nX-Zq-Actor: mari\r\nConnection: close\r\n";
    const std::string body = R"({"idea":")" + idea + R"("})";
    struct Case {
      std::string request;
      int status;
    } cases[] = {
        {"GET /v1/analyses?owner=" + owner + " HTTP/1.1\r\n" + HostLine(port) + secrets + "\r\n", 200},
        {"GET " + kSample + "?x=" + owner + " HTTP/1.1\r\n" + HostLine(port) + secrets + "\r\n", 200},
        {"POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) + secrets +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         201},
        {"GET /?q=" + owner + " HTTP/1.1\r\n" + HostLine(port) + secrets + "\r\n", 303},
        {"GET /v1/analyses HTTP/1.1\r\n" + HostLine(port) + "Authorization: Bearer vale-" + token +
             "\r\nConnection: close\r\n\r\n",
         401},
    };
    // Every case must get its expected status before the log is checked, so each one really
    // reached the service.
    for (const auto& c : cases) EXPECT_EQ(Status(Exchange(port, c.request)), c.status) << c.request;
    // Stopping the service first ensures the log is complete.
    ASSERT_EQ((*server)->Stop(SIGTERM), 0);
    const std::string log = (*server)->Log();
    // The word "sisusaladus" only appears in the POST body, so finding it would mean a body was
    // logged.
    for (const std::string& secret : {token, cookie, owner, std::string("sisusaladus")}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
    if (format == "text") {
      // The text line shows the path without its query.
      EXPECT_NE(log.find("\"GET /v1/analyses\" 200 "), std::string::npos) << log;
      continue;
    }
    // One JSON object a line for every reply, besides the service's own messages.
    std::istringstream in(log);
    std::vector<server::AccessEntry> entries;
    for (std::string line; std::getline(in, line);) {
      // Lines that do not start with "{" are the service's own messages and are skipped.
      if (!line.starts_with("{")) continue;
      auto e = core::base::json::Read<server::AccessEntry>(line);
      ASSERT_TRUE(e.ok()) << line << ": " << e.error().message;
      entries.push_back(*e);
    }
    // One entry per case; the indexes below assume the log keeps the order in which the cases were
    // sent.
    ASSERT_EQ(entries.size(), std::size(cases)) << log;
    // Route is the matched pattern, while Path is the request path without its query.
    EXPECT_EQ(entries[1].Route, "/v1/analyses/{id}");
    EXPECT_EQ(entries[1].Path, kSample);
    EXPECT_EQ(entries[1].Method, "GET");
    EXPECT_EQ(entries[1].Status, 200);
    // The actor comes from the X-Zq-Actor header the requests carry.
    EXPECT_EQ(entries[1].Actor, "mari");
    EXPECT_EQ(entries[1].Remote, "127.0.0.1");
    // Bytes counts the reply size, and the sample's reply is larger than 1000.
    EXPECT_GT(entries[1].Bytes, 1000);
    EXPECT_EQ(entries[2].Route, "/v1/analyses");
    EXPECT_EQ(entries[2].Status, 201);
    EXPECT_EQ(entries[3].Route, "/");
    // The rejected request carries no actor header, so the actor field is empty.
    EXPECT_EQ(entries[4].Actor, "");
    EXPECT_EQ(entries[4].Status, 401);
    // A real wall-clock time is required, so an entry left with zero time fails.
    for (const auto& e : entries) EXPECT_GT(e.Time.unix_seconds, 1700000000);
  }
}

TEST(Listener, MetricsOnALoopbackListenerOfTheirOwn) {
  // Wildcard, remote, IPv6 wildcard and host-name forms must all be refused.
  for (std::string address : {"0.0.0.0:9100", "10.1.2.3:9100", "[::]:9100", "example.org:9100"}) {
    SCOPED_TRACE(address);
    auto refused = tests::RunProgram(tests::BinPath("kaalukoda-server"),
                                     {"--listen", "127.0.0.1:0", "--db", ":memory:", "--metrics-listen", address}, {}, 5);
    // Exit code 2 here, unlike the code 1 of failures that happen during start.
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--metrics-listen peab olema selle arvuti oma aadress"), std::string::npos)
        << refused.err;
  }
  // A free port for the metrics listener, separate from the service port the server picks.
  const int mport = client::testing::FreePort();
  const std::string token = "mootmise-voti-0123456789abcdef0123";
  auto server = tests::StartServer({"--db", ":memory:", "--metrics-listen", "127.0.0.1:" + std::to_string(mport)},
                                   {"KAALUKODA_SERVER_TOKEN=" + token});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  // The token is set so that only routing, not authorization, decides the answers on the service
  // port.
  const std::string auth = "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Status(Exchange(port, "GET " + kSample + " HTTP/1.1\r\n" + HostLine(port) + auth)), 200);
  // With a metrics listener set, /metrics on the service port answers 404 even with the token.
  EXPECT_EQ(Status(Exchange(port, "GET /metrics HTTP/1.1\r\n" + HostLine(port) + auth)), 404);
  // Load balancers probe by address, without the token.
  std::string live = Exchange(port, "GET /healthz HTTP/1.1\r\nHost: 10.9.8.7\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(live), 200);
  EXPECT_EQ(Body(live), "ok\n");
  EXPECT_EQ(Status(Exchange(port, "GET /readyz HTTP/1.1\r\nHost: 10.9.8.7\r\nConnection: close\r\n\r\n")), 200);

  // The scrape goes to the metrics listener, with its own address as Host.
  std::string metrics = Exchange(mport, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mport) +
                                            "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(Status(metrics), 200) << metrics;
  EXPECT_EQ(Header(metrics, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Each count is 1 because every request was made once.
  for (std::string want : {
           R"(kaalukoda_http_requests_total{route="/v1/analyses/{id}",method="GET",status="200"} 1)",
           R"(kaalukoda_http_requests_total{route="/metrics",method="GET",status="404"} 1)",
           R"(kaalukoda_http_requests_total{route="/healthz",method="GET",status="200"} 1)",
           R"(kaalukoda_http_request_duration_seconds_count{route="/v1/analyses/{id}"} 1)",
           "kaalukoda_http_requests_in_flight 1",
       }) {
    // Newlines on both sides match whole lines only, so a count of 1 does not also match 10 or 11.
    EXPECT_NE(Body(metrics).find("\n" + want + "\n"), std::string::npos) << want << "\n" << Body(metrics);
  }
  // The metrics listener serves only /metrics; API paths are 404 there.
  EXPECT_EQ(Status(Exchange(mport, "GET /v1/analyses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mport) +
                                       "\r\nConnection: close\r\n\r\n")),
            404);
  // A foreign Host on the metrics listener gets 421.
  EXPECT_EQ(Status(Exchange(mport, "GET /metrics HTTP/1.1\r\nHost: kurjam.example:" + std::to_string(mport) +
                                       "\r\nConnection: close\r\n\r\n")),
            421);
  // The stop must end cleanly, with exit code 0.
  EXPECT_EQ((*server)->Stop(SIGTERM), 0);
}

TEST(Listener, AbsoluteFormTargetsNameTheHostThemselves) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  // The address the absolute-form targets must name so the service accepts them.
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name, line, host;
    int status;
  } cases[] = {
      {"the service's own address", "GET http://" + own + kSample, HostLine(port), 200},
      {"scheme in capitals, the list", "GET HTTP://" + own + "/v1/analyses?owner=x", HostLine(port), 200},
      {"the target's host replaces the Host field", "GET http://" + own + kSample, "Host: kurjam.example\r\n", 200},
      {"another host in the target", "GET http://kurjam.example:" + std::to_string(port) + kSample, HostLine(port),
       421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sends the request line built from the target, then the case's Host line.
    std::string answer = Exchange(port, c.line + " HTTP/1.1\r\n" + c.host + "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
  }
}

TEST(Listener, ABodyThatDoesNotArriveGets408) {
  // A body time of one second is well inside ReadAll's three-second timeout, so the 408 arrives
  // before the read gives up.
  auto server = tests::StartServer({"--db", ":memory:", "--body-time", "1"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // 60 bytes are announced but only the first 8 are sent.
  const std::string part = "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) +
                           "Content-Type: application/json\r\nContent-Length: 60\r\n\r\n{\"idea\":";
  ASSERT_GT(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
  std::string answer = ReadAll(fd);  // the rest never comes
  ::close(fd);
  EXPECT_EQ(Status(answer), 408) << answer.substr(0, 300);
  EXPECT_EQ(Header(answer, "Content-Type"), "application/problem+json");
  EXPECT_EQ(Header(answer, "Connection"), "close");
  // The detail states how many seconds the body was awaited.
  EXPECT_NE(Body(answer).find("ei saabunud 1 sekundi jooksul"), std::string::npos) << answer;
}

TEST(Listener, RequestsWithoutAValidTokenAreRefusedBeforeTheirBody) {
  const std::string token = "paise-kontrolli-voti-0123456789abcdef";
  auto server = tests::StartServer({"--db", ":memory:"}, {"KAALUKODA_SERVER_TOKEN=" + token});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  // Each head announces a body that is never sent: the answer can come from the head alone.
  const std::string announced = "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n";
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"creation without a token", "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) + announced, 401},
      {"edit with a wrong token",
       "PATCH " + kSample + " HTTP/1.1\r\n" + HostLine(port) + "Authorization: Bearer vale\r\n" + announced, 401},
      {"metrics without a token", "GET /metrics HTTP/1.1\r\n" + HostLine(port) + announced, 401},
      {"the token but another Host", "POST /v1/analyses HTTP/1.1\r\nHost: kurjam.example\r\nAuthorization: Bearer " +
                                         token + "\r\n" + announced,
       421},
  };
  // Each case checks the status and that the connection is closed, because the announced body is
  // never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(port, c.head);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
    EXPECT_EQ(Header(answer, "Connection"), "close");
  }
  // With the token, the body is awaited and the request served.
  const std::string body = R"({"idea":"Keelata energiajookide müük alla 18-aastastele."})";
  // The same kind of request with the token and a complete body shows the checks above refuse only
  // what they should.
  std::string created = Exchange(port, "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) + "Authorization: Bearer " +
                                           token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Status(created), 201) << created.substr(0, 300);
}

// A connection to 127.0.0.1:port with a small receive buffer, as a client
// that reads slowly has.
int ConnectSmallWindow(int port) { return tests::ConnectLoopback(port, 3, 4096); }

TEST(Listener, AReplyTooSlowForItsClientIsCut) {
  // A reply time of one second bounds how long the service keeps sending to a client that does not
  // read.
  auto server = tests::StartServer({"--db", ":memory:", "--reply-time", "1"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  const std::string whole = Exchange(port, "GET " + kSample + " HTTP/1.1\r\n" + HostLine(port) + "Connection: close\r\n\r\n");
  ASSERT_EQ(Status(whole), 200);
  // The reply must not fit in the small receive window, so the service has to wait on the client.
  ASSERT_GT(whole.size(), 12000u);  // more than the slow client's window holds
  // The small receive window makes the client's side fill up after a few KiB.
  int fd = ConnectSmallWindow(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET " + kSample + " HTTP/1.1\r\n" + HostLine(port) + "\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  // 64 bytes a second; at that pace the whole reply would take minutes.
  size_t got = 0;
  bool ended = false;
  // Forty one-second rounds; each recv may also block up to the three-second read timeout.
  for (int second = 0; second < 40 && !ended; ++second) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close; any error other than the timeout, such as a reset, also ends the
    // loop.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended = true;
      break;
    }
    if (n > 0) got += static_cast<size_t>(n);
    // A reset leaves what had arrived readable: the socket's state tells.
    tcp_info info{};
    socklen_t size = sizeof info;
    // A connection that left ESTABLISHED was closed or reset by the service, even if buffered
    // bytes are still readable.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_ESTABLISHED) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "after 40 s the connection was still open";
  // Fewer bytes than the full reply proves the reply was cut short.
  EXPECT_LT(got, whole.size());
}

// Starts kaalukoda-server with args (besides --port-file) and its standard
// error on errFd; ready once the file `ready` exists (at most ten seconds).
// The process id, or -1.
pid_t Spawn(std::vector<std::string> args, int errFd, const std::string& ready) {
  // The binary also becomes argv[0].
  std::string bin = tests::BinPath("kaalukoda-server");
  args.insert(args.begin(), bin);
  std::vector<char*> argv;
  // args is a local copy, so the pointers stay valid until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; only standard error goes to errFd.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // 500 polls of 20 ms give the ten-second bound; a child that exits meanwhile yields -1 at once.
  for (int i = 0; i < 500; ++i) {
    // For a port file, the child is ready once the file holds something.
    if (std::filesystem::exists(ready) && !tests::Slurp(ready).empty()) return pid;
    std::error_code ec;
    // For a Unix listener, ready means a socket exists at the path.
    if (std::filesystem::is_socket(ready, ec)) return pid;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A temporary folder of this test process, removed at the end of its scope.
struct TempDir {
  // The folder name includes the test process id, so runs at the same time do not share it.
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Leftovers from an earlier run of the same pid are removed before the folder is made.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    std::filesystem::remove_all(path, ec);
  }
};

TEST(Listener, ASlowLogNeitherStallsRequestsNorIsWaitedFor) {
  TempDir dir("kaalukoda-log");
  int pipeFds[2];
  // The read end is kept but never read, so once the pipe is full any write to the service's
  // standard error blocks.
  ASSERT_EQ(::pipe(pipeFds), 0);  // never read: the log's reader has stopped
  const std::string portFile = (dir.path / "port").string();
  // The service's standard error is the pipe's write end.
  pid_t pid = Spawn({"--listen", "127.0.0.1:0", "--db", ":memory:", "--port-file", portFile}, pipeFds[1], portFile);
  ::close(pipeFds[1]);
  ASSERT_GT(pid, 0);
  struct Reap {  // killed whatever the outcome: a stalled service would not take SIGTERM
    pid_t pid;
    int fd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
  } reap{pid, pipeFds[0]};
  // Spawn returned after the port file had content, so the port is in it.
  const int port = std::atoi(tests::Slurp(portFile).c_str());
  // Far more replies than the pipe and the log's queue hold, pipelined on one connection.
  constexpr int kRequests = 8000;
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // Sending runs on its own thread because sending everything before reading would stall once both
  // socket buffers are full.
  std::thread send([&] {
    const std::string one = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += one;
    for (size_t at = 0; at < all.size();) {
      ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  int answered = 0;
  std::string carry;
  char buf[65536];
  while (answered < kRequests) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A stalled service shows here as the read timeout returning -1.
    if (n <= 0) break;  // the three-second bound: the service stalled
    carry.append(buf, static_cast<size_t>(n));
    // Each reply begins with this status line; counting its occurrences counts the replies.
    for (size_t at; (at = carry.find("HTTP/1.1 200 ")) != std::string::npos;) {
      ++answered;
      // Erasing up to one past the match stops it being counted twice, while a status line cut at
      // the end of a chunk stays in carry and is found once the rest arrives.
      carry.erase(0, at + 1);
    }
  }
  send.join();
  ::close(fd);
  EXPECT_EQ(answered, kRequests);
  // After the replies, the metrics are fetched from the same service.
  std::string metrics = Exchange(port, "GET /metrics HTTP/1.1\r\n" + HostLine(port) + "Connection: close\r\n\r\n");
  auto at = metrics.find("\nkaalukoda_access_log_dropped_total ");
  ASSERT_NE(at, std::string::npos) << metrics.substr(0, 300);
  // 36 is the length of the searched string: a newline, the 34-letter metric name and a space; the
  // counter must show that log lines were dropped instead of awaited.
  EXPECT_GT(std::atoll(metrics.c_str() + at + 36), 0);
}

TEST(Listener, RequestsOverTheBufferedBytesBoundGet503) {
  // The buffered-bytes bound is 1 MiB; the long body time keeps accepted bodies pending for the
  // whole test.
  auto server = tests::StartServer({"--db", ":memory:", "--max-buffered-mib", "1", "--body-time", "60"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port;
  // Bodies of 60,000 bytes announced and begun: seventeen fit into 1 MiB.
  std::vector<int> open;
  std::vector<int> statuses;
  for (int i = 0; i < 20; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /v1/analyses HTTP/1.1\r\n" + HostLine(port) +
                             "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n{\"idea\":\"";
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    // Accepted requests never answer, so a 500 ms poll tells them from refusals; status 0 means
    // accepted and still waiting.
    pollfd p{fd, POLLIN, 0};
    std::string answer;
    if (::poll(&p, 1, 500) == 1) answer = ReadAll(fd);
    statuses.push_back(Status(answer));
    if (Status(answer) == 503) {
      // A refusal asks the client to retry after one second.
      EXPECT_EQ(Header(answer, "Retry-After"), "1");
      EXPECT_EQ(Header(answer, "Content-Type"), "application/problem+json");
      EXPECT_NE(Body(answer).find("liiga palju pooleli olevaid päringuid"), std::string::npos) << answer;
    }
    // Accepted connections are kept open so their bytes stay counted.
    open.push_back(fd);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 17);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 3);
  for (int fd : open) ::close(fd);
  // Once those connections are gone their bytes are free again.
  int status = 0;
  // Freeing the bytes may lag behind the closes, so the request is retried up to 50 times, 100 ms
  // apart.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = Status(Exchange(port, "GET " + kSample + " HTTP/1.1\r\n" + HostLine(port) + "Connection: close\r\n\r\n"));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

// A connection to the Unix socket at path whose reads give up after three seconds, or -1.
int ConnectUnix(const std::string& path) {
  // Same read timeout as Connect, over a Unix stream socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf always ends the path with a terminator, cutting a path longer than sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ExchangeUnix(const std::string& path, const std::string& request) {
  // An empty answer when the connect fails, read as status 0.
  int fd = ConnectUnix(path);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

TEST(Listener, AUnixSocketForTheProxyAlone) {
  TempDir dir("kaalukoda-unix");
  const std::string sock = (dir.path / "a.sock").string();
  // A regular file in the socket's place stops the start and stays.
  std::ofstream(sock) << "ei ole sokkel\n";
  auto refused = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "unix:" + sock, "--db", ":memory:"},
                                   {}, 5);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("ei ole sokkel"), std::string::npos) << refused.err;
  // The refused start leaves the file and its content as they were.
  EXPECT_EQ(tests::Slurp(sock), "ei ole sokkel\n");
  std::filesystem::remove(sock);
  // A socket left behind by a stopped instance is replaced.
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // bind creates the socket file; closing without unlinking leaves a socket file with no
    // listener behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  // The socket takes the group of its folder.
  gid_t group = ::getegid();
  // Only as root can the folder be given another group, which makes the group check below
  // meaningful; otherwise the expected group is the test's own.
  if (::geteuid() == 0 && ::chown(dir.path.c_str(), static_cast<uid_t>(-1), 65534) == 0) group = 65534;
  const std::string log = (dir.path / "server.log").string();
  // The service's standard error goes to this file, which is checked after the exit.
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(logFd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The bound of one connection per address applies per forwarded client here, since every
  // connection comes through the same socket.
  pid_t pid = Spawn({"--listen", "unix:" + sock, "--db", ":memory:", "--access-log", "json",
                     "--max-connections-per-address", "1", "--body-time", "60"},
                    logFd, sock);
  ::close(logFd);
  ASSERT_GT(pid, 0) << tests::Slurp(log);
  // The pid is set to -1 once the service has been waited for, so the destructor does nothing.
  struct Reap {  // a service left running by a failed check is killed
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Spawn returns once the path is a socket: the stale one is gone once the service answers.
  std::string ready;
  // Spawn saw the stale socket, which already counted as ready, so the test waits until the new
  // socket answers readiness.
  for (int i = 0; i < 100 && Status(ready) != 200; ++i) {
    ready = ExchangeUnix(sock, "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    if (Status(ready) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Status(ready), 200) << tests::Slurp(log);
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket is readable and writable by owner and group only.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // The socket's group is the group of its folder.
  EXPECT_EQ(st.st_gid, group);

  // One request under way for 203.0.113.7 (its body still to come) is all that client may have.
  const std::string forwardedA = "X-Forwarded-For: 203.0.113.7\r\n";
  int held = ConnectUnix(sock);
  ASSERT_GE(held, 0);
  const std::string head = "POST /v1/analyses HTTP/1.1\r\nHost: localhost\r\n" + forwardedA +
                           "Content-Type: application/json\r\nContent-Length: 60\r\n\r\n";
  // The head of a POST with its body still to come occupies the one slot for that forwarded
  // client.
  ASSERT_GT(::send(held, head.data(), head.size(), MSG_NOSIGNAL), 0);
  std::string second;
  for (int i = 0; i < 50 && Status(second) != 503; ++i) {  // once the first head has been read
    // When a request below got there first, the held one was the one turned
    // away; it is sent again on a new connection.
    char c = 0;
    // Data or an end of stream on the held connection means it was answered, so it no longer holds
    // the slot and is opened again.
    if (::recv(held, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
      ::close(held);
      held = ConnectUnix(sock);
      ASSERT_GE(held, 0);
      ASSERT_GT(::send(held, head.data(), head.size(), MSG_NOSIGNAL), 0);
    }
    // A second request for the same forwarded client must get 503 while the held one waits for its
    // body.
    second = ExchangeUnix(sock, "GET " + kSample + " HTTP/1.1\r\nHost: localhost\r\n" + forwardedA +
                                    "Connection: close\r\n\r\n");
    if (Status(second) != 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Status(second), 503) << second.substr(0, 300);
  // Other clients, through further connections of the same proxy, are served.
  std::string other = ExchangeUnix(sock, "GET " + kSample + " HTTP/1.1\r\nHost: localhost\r\n"
                                         "X-Forwarded-For: 198.51.100.9\r\nConnection: close\r\n\r\n");
  // Another forwarded client gets through on another connection of the same socket.
  EXPECT_EQ(Status(other), 200) << other.substr(0, 300);
  ::close(held);

  // SIGTERM comes after the held connection is closed, so the drain has nothing to wait for.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int code = WaitExit(pid, 15);
  if (code != -2) reap.pid = -1;
  EXPECT_EQ(code, 0) << tests::Slurp(log);
  // symlink_status also sees a dangling link or a leftover socket: the service removes its socket
  // on exit.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
  // The log names the forwarded clients.
  const std::string text = tests::Slurp(log);
  // The remote field comes from X-Forwarded-For, not from the Unix peer.
  EXPECT_NE(text.find(R"("remote":"198.51.100.9")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("remote":"203.0.113.7")"), std::string::npos) << text;
}

TEST(Listener, StoppingWhileConnectionsPourIn) {
  // SIGTERM while a client opens connections as fast as it can: each time
  // the service stops cleanly.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto server = tests::StartServer();
    ASSERT_TRUE(server.ok()) << server.error().message;
    const int port = (*server)->port;
    std::atomic<bool> done{false};
    std::thread flood([&] {
      // Each connect gives up after one second and is closed at once; connects that fail after the
      // listener has closed are ignored.
      for (int i = 0; i < 5000 && !done.load(); ++i) {
        int fd = tests::ConnectLoopback(port, 1);
        if (fd >= 0) ::close(fd);
      }
    });
    // The flood gets 100 ms to get going before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((*server)->Stop(SIGTERM), 0) << (*server)->Log();
    // done ends the flood early if the 5000 connects are not yet used up.
    done.store(true);
    flood.join();
  }
}

}  // namespace
