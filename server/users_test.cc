/*
 * Tests the users file and the running list a service keeps of it: which names are accepted, how a
 * damaged file is refused with its reason, that the file is written whole and read back unchanged,
 * and that tokens are found only through their hashes. The Listed fixture writes two users and
 * opens a list on a clock the test advances. WithUsers hands that list to an in-memory service, so
 * requests are checked against it. The API tests check which Authorization headers get in, that
 * the token rather than the request's actor or owner decides who acts, and that creations are
 * limited per user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/json.h"
#include "server/options.h"
#include "server/service.h"
#include "server/store/store.h"
#include "server/testing.h"
#include "server/users.h"

namespace server {
namespace {

// Fixed instants from Unix seconds, so users made in separate calls compare equal.
core::base::Time At(std::int64_t s) { return core::base::FromUnix(s); }

// The process id keeps concurrent runs apart, and removing first clears leftovers from an earlier
// run.
std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-users-test-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Replaces the file's contents with exactly these bytes, without checking the write.
void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A user with the hash of token and a fixed creation time; the hash is dereferenced unchecked.
User Make(std::string name, const std::string& token) { return User{std::move(name), *TokenHash(token), At(1781600000)}; }

// Limits are in UTF-8 bytes: 32 letters plus 16 two-byte õ make exactly 64, and 33 letters make
// 65. Every kind of space, controls, invisible format characters and bytes that are not UTF-8 are
// refused.
TEST(Users, NamesArePrintableWordsOfAtMost64Bytes) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"mari", true},
      {"Jüri.Õunapuu-Šõštšenko", true},
      {"žürii_ÄÖÜ@riik.ee", true},
      {std::string(64, 'a'), true},
      {std::string(32, '\xC3') + "", false},  // cut sequences
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(32, 'a') + "õõõõõõõõõõõõõõõõ", true},     // exactly 64 bytes
      {std::string(33, 'a') + "õõõõõõõõõõõõõõõõ", false},    // 65 bytes
      {"mari kask", false},
      {"mari\tkask", false},
      {"mari\nkask", false},
      {"mari\xC2\xA0kask", false},        // no-break space
      {"mari\xE2\x80\x8B", false},        // zero-width space
      {"\xE2\x80\xAEmari", false},        // right-to-left override
      {std::string("ma\0ri", 5), false},  // NUL
      {"mari\x7F", false},
      {"mari\xC2\x85", false},  // C1 control
      {"mari\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = CheckUserName(c.name);
    EXPECT_EQ(!bad.has_value(), c.ok) << bad.value_or("");
  }
}

TEST(Users, DamagedFilesAreRefusedWithTheirReason) {
  // A valid hash, so each case fails only on its own fault. Every message must name the file and
  // carry the case's word.
  const std::string hash(64, 'a');
  struct Case {
    std::string name, text, says;
  } cases[] = {
      {"not JSON", "{\"users\": [", "vigane JSON"},
      {"empty", "", "vigane JSON"},
      {"a list, not an object", "[]", "vigane JSON"},
      {"a name with a space",
       "{\"users\":[{\"name\":\"mari kask\",\"token_sha256\":\"" + hash + "\",\"created\":\"2026-01-01T00:00:00Z\"}]}",
       "tühikut"},
      {"the same name twice",
       "{\"users\":[{\"name\":\"mari\",\"token_sha256\":\"" + hash +
           "\",\"created\":\"2026-01-01T00:00:00Z\"},{\"name\":\"mari\",\"token_sha256\":\"" + hash +
           "\",\"created\":\"2026-01-01T00:00:00Z\"}]}",
       "mitu korda"},
      {"a short hash", "{\"users\":[{\"name\":\"mari\",\"token_sha256\":\"abc\",\"created\":\"2026-01-01T00:00:00Z\"}]}",
       "token_sha256"},
      {"an upper-case hash",
       "{\"users\":[{\"name\":\"mari\",\"token_sha256\":\"" + std::string(64, 'A') +
           "\",\"created\":\"2026-01-01T00:00:00Z\"}]}",
       "token_sha256"},
      {"no creation time", "{\"users\":[{\"name\":\"mari\",\"token_sha256\":\"" + hash + "\"}]}", "created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUsers(c.text, "kasutajad.json");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find("kasutajate fail kasutajad.json on vigane"), std::string::npos)
        << got.error().message;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
  }
}

TEST(Users, FileIsWrittenWholeForTheOwnerOnly) {
  const std::string dir = TempDir("write");
  const std::string path = dir + "/kasutajad.json";
  std::vector<User> users = {Make("mari", "võti-1"), Make("jüri", "võti-2")};
  ASSERT_TRUE(WriteUsers(path, users).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file with nothing to replace gets mode 0600; only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadUsers(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, users);
  // Nothing is left beside it, and a folder that does not exist fails without a trace.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // The parent folder is missing, so the write fails.
  EXPECT_FALSE(WriteUsers(dir + "/puudub/kasutajad.json", users).ok());
  std::filesystem::remove_all(dir);
}

TEST(Users, TokensAreFoundByTheirHashOnly) {
  std::vector<User> users = {Make("mari", "võti-1"), Make("jüri", "võti-2")};
  EXPECT_EQ(FindUser(users, "võti-2"), "jüri");
  EXPECT_EQ(FindUser(users, "võti-1"), "mari");
  // A token prefix, the empty token and an empty list each find nobody.
  EXPECT_EQ(FindUser(users, "võti-"), std::nullopt);
  EXPECT_EQ(FindUser(users, ""), std::nullopt);
  EXPECT_EQ(FindUser({}, "võti-1"), std::nullopt);
  // Two fresh tokens of 64 hex digits that differ from each other.
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
}

// A users file and the list a service keeps of it, on a clock the test turns.
struct Listed {
  std::string dir = TempDir("list");
  std::string path = dir + "/kasutajad.json";
  // Steady seconds taken as the list's first look; later looks wait one second from here.
  double now = 1000;
  std::vector<std::string> log;
  std::unique_ptr<UserList> list;

  Listed() {
    EXPECT_TRUE(WriteUsers(path, {Make("mari", "võti-1"), Make("jüri", "võti-2")}).ok());
    auto l = OpenUserList(path, now);
    EXPECT_TRUE(l.ok());
    list = std::move(*l);
    // Set after the open, so only lines from later looks are collected.
    list->log = [this](std::string_view line) { log.emplace_back(line); };
  }
  ~Listed() { std::filesystem::remove_all(dir); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // Dereferences the current list, so Names may be used only while one is held.
    for (const User& u : *UsersNow(*list, now)) out.push_back(u.Name);
    return out;
  }
};

TEST(UserList, RemovalReachesTheRunningListWithinASecond) {
  Listed l;
  ASSERT_TRUE(WriteUsers(l.path, {Make("mari", "võti-1")}).ok());
  // At 1000.5 the one-second wait has not passed, so the old list stays. At 1001.1 it has, and the
  // rewrite is read.
  l.now += 0.5;
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"mari", "jüri"}));  // not looked at yet
  l.now += 0.6;
  EXPECT_EQ(l.Names(), std::vector<std::string>{"mari"});
  EXPECT_EQ(UserOf(*l.list, "Bearer võti-2", l.now), std::nullopt);
  // The scheme matches in any case; the removed user's token finds nobody.
  EXPECT_EQ(UserOf(*l.list, "bearer võti-1", l.now), "mari");
  EXPECT_TRUE(l.log.empty());
}

TEST(UserList, AFileThatBreaksKeepsTheLastGoodListAndSaysSoOnce) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> harm;
  } cases[] = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
      {"damaged", [](const std::string& p) { Spit(p, "{\"users\": [{\"name\": \"mari\""); }},
      {"a bad name", [](const std::string& p) {
         Spit(p, "{\"users\":[{\"name\":\"a b\",\"token_sha256\":\"" + std::string(64, '0') +
                     "\",\"created\":\"2026-01-01T00:00:00Z\"}]}");
       }},
  };
  // Each harm gets its own fixture. Steps of 1.5 seconds each pass the wait, so every call looks
  // at the harmed file, and the log must hold one line across the three looks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listed l;
    c.harm(l.path);
    for (int i = 0; i < 3; ++i) {
      l.now += 1.5;
      EXPECT_EQ(l.Names(), (std::vector<std::string>{"mari", "jüri"}));
    }
    ASSERT_EQ(l.log.size(), 1u);
    EXPECT_NE(l.log[0].find("kehtib viimati loetud kasutajate nimekiri"), std::string::npos) << l.log[0];
    // Mended, it is read again.
    ASSERT_TRUE(WriteUsers(l.path, {Make("jüri", "võti-2")}).ok());
    // Writing a good file is read at the next look.
    l.now += 1.5;
    EXPECT_EQ(l.Names(), std::vector<std::string>{"jüri"});
  }
}

TEST(UserList, AnUnreadableFileRefusesTheStart) {
  const std::string dir = TempDir("open");
  Spit(dir + "/vigane.json", "{");
  // A missing file, a damaged file and a folder each refuse the start, with the path in the
  // message.
  for (const std::string& p : {dir + "/puudub.json", dir + "/vigane.json", dir}) {
    SCOPED_TRACE(p);
    auto l = OpenUserList(p, 0);
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().message.find(p), std::string::npos) << l.error().message;
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The JSON API with users

Request Req(std::string method, std::string path, std::string body = "") {
  return fixtures::ClientRequest(std::move(method), std::move(path), std::move(body));
}

// A service on the fixture's list with fixed wall time, ids in creation order and the fixture's
// now as its steady clock.
struct WithUsers : Listed {
  std::unique_ptr<Service> s;
  int ids = 0;
  explicit WithUsers(Options o = {}) {
    s = NewService(std::move(OpenStore(":memory:").value()), o);
    s->now = [] { return At(1777593600); };
    s->new_id = [this] { return "id" + std::to_string(++ids); };
    s->steady_seconds = [this] { return now; };
    // The service owns the list from here; the fixture's pointer is empty.
    s->users = std::move(list);
    list.reset();
  }
  Reply Do(std::string method, std::string path, std::string token, std::string body = "", std::string actor = "",
           std::string owner = "") {
    Request r = Req(std::move(method), std::move(path), std::move(body));
    // An empty token sends no Authorization header.
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.actor = std::move(actor);
    r.owner = std::move(owner);
    return Handle(*s, r);
  }
};

TEST(UsersAPI, OnlyACurrentUsersTokenIsLetIn) {
  WithUsers w;
  ASSERT_TRUE(WriteUsers(w.path, {Make("mari", "võti-1")}).ok());  // jüri removed
  // Two seconds pass the wait, so the rewrite without the second user is read first.
  w.now += 2;
  struct Case {
    std::string name, authorization;
    int status;
  } cases[] = {
      {"none", "", 401},
      {"wrong", "Bearer võti-3", 401},
      {"removed", "Bearer võti-2", 401},
      {"empty", "Bearer ", 401},
      {"another scheme", "Basic võti-1", 401},
      {"two spaces", "Bearer  võti-1", 401},
      {"current", "Bearer võti-1", 200},
      {"scheme in any case", "BEARER võti-1", 200},
  };
  // Exactly one space must follow the scheme, and the token must not be empty; the scheme itself
  // matches in any case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req("GET", "/v1/analyses");
    r.authorization = c.authorization;
    Reply out = Handle(*w.s, r);
    EXPECT_EQ(out.status, c.status) << out.body;
    if (c.status == 401) {
      auto p = core::base::json::Read<Problem>(out.body);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->Status, 401);
      EXPECT_EQ(out.content_type, "application/problem+json");
    }
  }
}

TEST(UsersAPI, TheActorIsTheUserWhateverTheHeaderClaims) {
  WithUsers w;
  // Made with the first token while claiming the second user's name.
  Reply made = w.Do("POST", "/v1/analyses", "võti-1", R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})",
                    "jüri");
  ASSERT_EQ(made.status, 201) << made.body;
  // The owner filter follows the token, not the claimed actor.
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-2", "", "", "mari").body.find("\"id1\"") != std::string::npos, true);
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-2", "", "", "jüri").body, "[]");
  auto a = core::base::json::Read<core::analysis::Analysis>(made.body);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(a->Questions.empty());
  const std::string answer =
      R"({"question_id":")" + a->Questions[0].ID + R"(","answer":"Umbes 30% noortest"})";
  // The second token answers while claiming the first user. Listed newest first, the versions
  // credit the answer to the second user and the creation to the first.
  ASSERT_EQ(w.Do("POST", "/v1/analyses/id1/answers", "võti-2", answer, "mari").status, 200);
  auto versions = core::base::json::Read<std::vector<Version>>(w.Do("GET", "/v1/analyses/id1/versions", "võti-1").body);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].Actor, "jüri");
  EXPECT_EQ((*versions)[1].Actor, "mari");
}

TEST(UsersAPI, CreationsAreCountedPerUser) {
  Options o;
  // One creation per user: the same token is refused with 429 whatever actor it claims, while
  // another token still creates.
  o.create_rate = 1;
  WithUsers w(o);
  const std::string idea = R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})";
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-1", idea, "sama").status, 201);
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-1", idea, "muu").status, 429);
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-2", idea, "sama").status, 201);
}

}  // namespace
}  // namespace server
