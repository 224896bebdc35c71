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
#include "tests/server_process.h"

namespace {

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
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Zq-Actor: mallory\r\nConnection: close\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out.starts_with("HTTP/1.1 ") ? std::atoi(out.c_str() + 9) : 0;
}

TEST(UserCommands, AddListRemoveKeepOnlyHashesInTheFile) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  tests::Run mari = User({"add", "mari", "--users", file});
  ASSERT_EQ(mari.code, 0) << mari.err;
  ASSERT_TRUE(std::regex_match(mari.out, std::regex("[0-9a-f]{64}\n"))) << mari.out;
  const std::string token = mari.out.substr(0, 64);
  EXPECT_EQ(std::count(mari.err.begin(), mari.err.end(), '\n'), 1) << mari.err;
  EXPECT_EQ(mari.err.find(token), std::string::npos);
  tests::Run juri = User({"add", "jüri", "--users=" + file});
  ASSERT_EQ(juri.code, 0) << juri.err;
  EXPECT_NE(juri.out, mari.out);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = tests::Slurp(file);
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find(juri.out.substr(0, 64)), std::string::npos);

  tests::Run list = User({"list", "--users", file});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("^mari\t\\d{4}-\\d\\d-\\d\\dT")));
  EXPECT_NE(list.out.find("\njüri\t"), std::string::npos) << list.out;
  EXPECT_FALSE(std::regex_search(list.out, std::regex("[0-9a-f]{64}"))) << list.out;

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
  const std::string script = "for i in 1 2 3 4 5 6 7 8; do \"$0\" user add kasutaja$i --users \"$1\" >/dev/null 2>&1 & done; wait";
  tests::Run r = tests::RunProgram("/bin/sh", {"-c", script, tests::BinPath("kaalukoda-server"), file}, {}, 60);
  ASSERT_EQ(r.code, 0) << r.err;
  tests::Run list = User({"list", "--users", file});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 8) << list.out;
}

TEST(UserCommands, ADamagedFileIsRefusedAndLeftAsItWas) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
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
  EXPECT_EQ(tests::Slurp(file), damaged);
}

TEST(UsersService, StartIsRefusedWithoutAUsableFileOrBesideTheSharedToken) {
  tests::TempDir dir;
  const std::string file = dir / "kasutajad.json";
  ASSERT_EQ(User({"add", "mari", "--users", file}).code, 0);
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
  EXPECT_EQ(Get(port, "Bearer " + b, "/v1/analyses?owner=" + b), 200);
  EXPECT_EQ(Get(port, ""), 401);
  EXPECT_EQ(Get(port, "Bearer " + std::string(64, '0')), 401);

  ASSERT_EQ(User({"remove", "mari", "--users", file}).code, 0);
  // The service looks at the file at most once a second: ask until it has.
  int status = 0;
  for (int i = 0; i < 100 && status != 401; ++i) {
    status = Get(port, "Bearer " + a);
    if (status != 401) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Get(port, "Bearer " + b), 200);

  // A file that disappears keeps the last list, with one line in the log.
  ::unlink(file.c_str());
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Get(port, "Bearer " + b), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((*server)->Stop(SIGTERM), 0);
  const std::string log = (*server)->Log();
  EXPECT_NE(log.find("GET /v1/analyses"), std::string::npos) << log;
  EXPECT_EQ(log.find(a), std::string::npos) << log;
  EXPECT_EQ(log.find(b), std::string::npos) << log;
  size_t kept = 0;
  for (size_t at = 0; (at = log.find("kehtib viimati loetud", at)) != std::string::npos; ++at) ++kept;
  EXPECT_EQ(kept, 1u) << log;
}

}  // namespace
