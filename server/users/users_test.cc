/*
 * Tests the users file and the service's use of it: which names pass, how a damaged file is
 * refused with its reason, writing the file whole while keeping its owner and mode, token hashing
 * and lookup, and the running list that rereads the file on a clock the test turns. The Listed
 * fixture writes two users and opens a list on them. WithUsers builds an in-memory service on that
 * list, so moving the fixture's clock past a second makes the service look at the file again. The
 * API tests check that only a current user's token is let in, and that the token, not the
 * request's actor or owner fields, decides who acts. They also check the owner, editor and
 * administrator rules, and that an unreadable users file turns every token away until it is
 * mended.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/json.h"
#include "server/config/options.h"
#include "server/users/owners.h"
#include "server/api/api.h"
#include "server/service/service.h"
#include "server/store/store.h"
#include "testing/service_requests.h"
#include "server/users/users.h"

namespace server {
namespace {

// Fixed instants from Unix seconds, so users made in separate calls compare equal after a round
// trip.
core::base::Time At(std::int64_t s) { return core::base::FromUnix(s); }

// A fresh folder for each test name. The process id keeps concurrent runs of the binary apart, and
// removing it first clears anything an earlier run left behind.
std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-users-test-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Replaces the file at path with exactly these bytes, without checking that the write succeeded;
// used to damage the users file.
void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A user with the hash of token and a fixed creation time. The hash is dereferenced unchecked, so
// the tests rely on TokenHash succeeding.
User Make(std::string name, const std::string& token) { return User{std::move(name), *TokenHash(token), At(1781600000)}; }

// The limit counts UTF-8 bytes, not characters: 32 ASCII letters plus 16 two-byte õ make exactly
// 64, and one more letter makes 65. Every kind of space, tabs, newlines, NUL, DEL, C1 controls,
// zero-width and direction-override characters, truncated sequences and bytes that are not UTF-8
// are each refused.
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
    // All cases share one assertion, so the trace names the failing name in the report.
    SCOPED_TRACE(c.name);
    auto bad = CheckUserName(c.name);
    EXPECT_EQ(bad.ok(), c.ok) << bad.error().message;
  }
}

// Each damaged text must give a message that names the file by the path argument and also carries
// the case's own Estonian word.
TEST(Users, DamagedFilesAreRefusedWithTheirReason) {
  // A well-formed hash, so in each case only the intended fault is refused.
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
  // With no file to replace, the new file must come out with mode 0600.
  ASSERT_TRUE(WriteUsers(path, users).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked away.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadUsers(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Equality covers every field, creation time included, so the write and the read lose nothing.
  EXPECT_EQ(*back, users);
  // Nothing is left beside it, and a folder that does not exist fails without a trace.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // The parent folder is missing, so no new file can be made beside path and the write fails.
  EXPECT_FALSE(WriteUsers(dir + "/puudub/kasutajad.json", users).ok());
  std::filesystem::remove_all(dir);
}

TEST(Users, TokensAreFoundByTheirHashOnly) {
  std::vector<User> users = {Make("mari", "võti-1"), Make("jüri", "võti-2")};
  EXPECT_EQ(FindUser(users, "võti-2"), "jüri");
  EXPECT_EQ(FindUser(users, "võti-1"), "mari");
  // Lookup goes through the hash alone: a prefix of a real token, the empty token and an empty
  // list all find nobody.
  EXPECT_EQ(FindUser(users, "võti-"), std::nullopt);
  EXPECT_EQ(FindUser(users, ""), std::nullopt);
  EXPECT_EQ(FindUser({}, "võti-1"), std::nullopt);
  // Two fresh tokens. 32 random bytes give 64 hex digits, and the two draws must differ.
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
}

// A users file and the list a service keeps of it, on a clock the test turns.
struct Listed {
  // The fixture's own folder. The destructor removes it, so cases built in a loop each start
  // clean.
  std::string dir = TempDir("list");
  std::string path = dir + "/kasutajad.json";
  // Steady seconds. OpenUserList takes this value as its first look, so later looks wait a second
  // from here.
  double now = 1000;
  std::vector<std::string> log;
  std::unique_ptr<UserList> list;

  Listed() {
    EXPECT_TRUE(WriteUsers(path, {Make("mari", "võti-1"), Make("jüri", "võti-2")}).ok());
    auto l = OpenUserList(path, now);
    EXPECT_TRUE(l.ok());
    list = std::move(*l);
    // The log is redirected only after the open, so it collects only lines from later looks.
    list->log = [this](std::string_view line) { log.emplace_back(line); };
  }
  ~Listed() { std::filesystem::remove_all(dir); }
  std::vector<std::string> Names() {
    // The current list is dereferenced, so Names may be used only while the file is readable.
    std::vector<std::string> out;
    for (const User& u : *UsersNow(*list, now)) out.push_back(u.Name);
    return out;
  }
};

TEST(UserList, RemovalReachesTheRunningListWithinASecond) {
  Listed l;
  ASSERT_TRUE(WriteUsers(l.path, {Make("mari", "võti-1")}).ok());
  // At 1000.5, half a second after the open, the one-second wait has not passed, so the file is
  // not looked at and both users remain.
  l.now += 0.5;
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"mari", "jüri"}));  // not looked at yet
  // At 1001.1, 1.1 seconds after the last look, the changed stamp makes the list reread the file.
  l.now += 0.6;
  EXPECT_EQ(l.Names(), std::vector<std::string>{"mari"});
  // The removed user's token finds nobody, while a lower-case scheme still matches.
  EXPECT_EQ(UserOf(*l.list, "Bearer võti-2", l.now), std::nullopt);
  EXPECT_EQ(UserOf(*l.list, "bearer võti-1", l.now), "mari");
  // A good reread writes nothing; only a file going bad or becoming good again is logged.
  EXPECT_TRUE(l.log.empty());
}

TEST(UserList, AFileThatBreaksRefusesEveryTokenUntilItIsGoodAgainAndSaysSoOnce) {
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
      {"a folder in its place", [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
  };
  // Each harm gets its own fixture. The last harm leaves a folder at the path, where a users file
  // should be.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listed l;
    c.harm(l.path);
    // Three looks, each 1.5 seconds after the last so the wait always passes. Each look must give
    // a null list, a caller marked unreadable and no user, while the log gets a single line in
    // all.
    for (int i = 0; i < 3; ++i) {
      l.now += 1.5;
      EXPECT_EQ(UsersNow(*l.list, l.now), nullptr);
      Caller who = CallerOf(*l.list, "Bearer võti-1", l.now);
      EXPECT_TRUE(who.unreadable);
      EXPECT_FALSE(who.user.has_value());
      EXPECT_EQ(UserOf(*l.list, "Bearer võti-1", l.now), std::nullopt);
    }
    ASSERT_EQ(l.log.size(), 1u);
    EXPECT_NE(l.log[0].find("keeldutakse igast võtmest"), std::string::npos) << l.log[0];
    // Mended, it is read again within a second.
    std::filesystem::remove_all(l.path);
    ASSERT_TRUE(WriteUsers(l.path, {Make("jüri", "võti-2")}).ok());
    // 1.5 seconds later the mended file is read, and a second log line reports that it is good
    // again.
    l.now += 1.5;
    EXPECT_EQ(l.Names(), std::vector<std::string>{"jüri"});
    EXPECT_EQ(l.log.size(), 2u);
  }
}

TEST(UserList, AChangeOfOwnerOrModeAloneIsNoticed) {
  // A file the service could not read is tried again every second; one it
  // read is read again when its ctime moves, as a chown or chmod moves it.
  Listed l;
  Spit(l.path, "{");  // same size class, damaged
  l.now += 1.5;
  EXPECT_EQ(UsersNow(*l.list, l.now), nullptr);
  // The last read failed, so this good write is read on the next look.
  ASSERT_TRUE(WriteUsers(l.path, {Make("mari", "võti-1")}).ok());
  l.now += 1.5;
  EXPECT_EQ(l.Names(), std::vector<std::string>{"mari"});
  // The stamp records the good file; the chmod below changes only its ctime.
  FileStamp before = l.list->Stamp();
  ASSERT_EQ(::chmod(l.path.c_str(), 0640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(l.path.c_str(), &st), 0);
  FileStamp after = before;
  // The same nanosecond form FileStamp uses: seconds times 1e9 plus nanoseconds.
  after.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // On a filesystem whose ctime did not move with the chmod there is nothing to notice. The check
  // runs only when stat shows a new ctime, and then the next look must record it.
  if (after.ctime_ns != before.ctime_ns) {
    l.now += 1.5;
    (void)UsersNow(*l.list, l.now);
    EXPECT_EQ(l.list->Stamp().ctime_ns, after.ctime_ns);
  }
}

TEST(Users, AdministratorsAreMarkedAndOldFilesReadAsBefore) {
  const std::string hash(64, 'a');
  // A file without the admin key reads as not an administrator.
  auto old = ParseUsers("{\"users\":[{\"name\":\"mari\",\"token_sha256\":\"" + hash +
                            "\",\"created\":\"2026-01-01T00:00:00Z\"}]}",
                        "kasutajad.json");
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_FALSE((*old)[0].Admin);
  User admin = Make("juhan", "võti-9");
  admin.Admin = true;
  // Writing must leave admin out for the plain user and write it as true for the administrator;
  // reading back keeps both.
  auto written = core::base::json::Write(UsersFile{{Make("mari", "võti-1"), admin}});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->find("\"admin\":false"), std::string::npos) << *written;
  EXPECT_NE(written->find("\"admin\":true"), std::string::npos) << *written;
  auto back = ParseUsers(*written, "kasutajad.json");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE((*back)[0].Admin);
  EXPECT_TRUE((*back)[1].Admin);
}

TEST(Users, ARewriteKeepsTheOwnerGroupAndModeOfTheFile) {
  const std::string dir = TempDir("keep");
  const std::string path = dir + "/kasutajad.json";
  ASSERT_TRUE(WriteUsers(path, {Make("mari", "võti-1")}).ok());
  // As root the file is given to another owner and group, as an operator would give it to the service's user.
  const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
  // Without root, chown to one's own uid and gid is still allowed, so the rewrite still has an
  // owner and group to carry over.
  const gid_t gid = geteuid() == 0 ? 65534 : getegid();
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The rewrite must carry the owner, group and full mode of the replaced file. The 07777 mask
  // also compares the setuid, setgid and sticky bits.
  ASSERT_TRUE(WriteUsers(path, {Make("mari", "võti-1"), Make("jüri", "võti-2")}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadUsers(path).value().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(UserList, AnUnreadableFileRefusesTheStart) {
  const std::string dir = TempDir("open");
  Spit(dir + "/vigane.json", "{");
  // A missing file, a damaged file and a folder each stop the start, and each message must contain
  // the path as given.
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

// The service built on the Listed fixture's list. Wall time is fixed, ids are id1, id2, and so on
// in order of creation, and the steady clock reads the fixture's now, so advancing now makes the
// service look at the users file.
struct WithUsers : Listed {
  std::unique_ptr<Service> s;
  int ids = 0;
  explicit WithUsers(Options o = {}) {
    s = NewService(std::move(OpenStore(":memory:").value()), o);
    s->now = [] { return At(1777593600); };
    s->new_id = [this] { return "id" + std::to_string(++ids); };
    s->steady_seconds = [this] { return now; };
    // The service now owns the list; the fixture's own pointer is empty, so its Names cannot be
    // used.
    s->users = std::move(list);
    list.reset();
  }
  Reply Do(std::string method, std::string path, std::string token, std::string body = "", std::string actor = "",
           std::string owner = "") {
    Request r = Req(std::move(method), std::move(path), std::move(body));
    // An empty token sends no Authorization header at all.
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.actor = std::move(actor);
    r.owner = std::move(owner);
    return Handle(*s, r);
  }
};

TEST(UsersAPI, OnlyACurrentUsersTokenIsLetIn) {
  WithUsers w;
  ASSERT_TRUE(WriteUsers(w.path, {Make("mari", "võti-1")}).ok());  // jüri removed
  // Two seconds pass the one-second wait, so the rewrite without the second user is read before
  // any request.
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
  // The scheme must be followed by exactly one space and a non-empty token. Both the doubled space
  // and the empty token are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req("GET", "/v1/analyses");
    r.authorization = c.authorization;
    Reply out = Handle(*w.s, r);
    EXPECT_EQ(out.status, c.status) << out.body;
    // Refusals come as problem JSON whose status repeats 401.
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
  // Created with the first token while the actor field claims the second user's name.
  Reply made = w.Do("POST", "/v1/analyses", "võti-1", R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})",
                    "jüri");
  ASSERT_EQ(made.status, 201) << made.body;
  // Filtering by owner finds the analysis under the first token's user and not under the name the
  // header claimed.
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-2", "", "", "mari").body.find("\"id1\"") != std::string::npos, true);
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-2", "", "", "jüri").body, "[]");
  auto a = core::base::json::Read<core::analysis::Analysis>(made.body);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(a->Questions.empty());
  const std::string answer =
      R"({"question_id":")" + a->Questions[0].ID + R"(","answer":"Umbes 30% noortest"})";
  // jüri writes as an editor that mari named, whatever the header claims.
  ASSERT_EQ(w.Do("PATCH", "/v1/analyses/id1", "võti-1", R"({"editors":["jüri"]})", "jüri").status, 200);
  // The second token answers while claiming the first user. Only two versions exist, so naming
  // editors adds none. Listed newest first, they must credit the answer to the second user and the
  // creation to the first.
  ASSERT_EQ(w.Do("POST", "/v1/analyses/id1/answers", "võti-2", answer, "mari").status, 200);
  auto versions = core::base::json::Read<std::vector<Version>>(w.Do("GET", "/v1/analyses/id1/versions", "võti-1").body);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].Actor, "jüri");
  EXPECT_EQ((*versions)[1].Actor, "mari");
}

TEST(UsersAPI, CreationsAreCountedPerUser) {
  Options o;
  // One creation per user fits the rate. A second by the same token gets 429 even though its actor
  // field differs, while another token still creates.
  o.create_rate = 1;
  WithUsers w(o);
  const std::string idea = R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})";
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-1", idea, "sama").status, 201);
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-1", idea, "muu").status, 429);
  EXPECT_EQ(w.Do("POST", "/v1/analyses", "võti-2", idea, "sama").status, 201);
}

// ---------------------------------------------------------------------------
// The owner rule

TEST(Owners, WhoMayDoWhatToAnAnalysis) {
  const Access alices{"alice", {"bob"}};
  const Access sample{"", {"bob"}};
  struct Case {
    std::string name;
    Access access;
    std::string user;
    bool admin;
    bool write, remove, editors;
  } cases[] = {
      {"the owner", alices, "alice", false, true, true, true},
      {"an editor", alices, "bob", false, true, false, false},
      {"another user", alices, "kärt", false, false, false, false},
      {"an administrator", alices, "juhan", true, true, true, true},
      {"nobody", alices, "", false, false, false, false},
      {"nobody, even as admin", alices, "", true, false, false, false},
      {"a name that only differs in case", alices, "Alice", false, false, false, false},
      {"an analysis without an owner, a user", sample, "kärt", false, false, false, false},
      {"an analysis without an owner, an empty name", Access{"", {}}, "", false, false, false, false},
      {"an analysis without an owner, its editor", sample, "bob", false, true, false, false},
      {"an analysis without an owner, an administrator", sample, "juhan", true, true, true, true},
  };
  // The owner may write, delete and name editors; an editor may only write; an administrator may
  // do all three. An empty name gets nothing, even as administrator. Names compare
  // case-sensitively, and without an owner plain users get nothing, while editors and
  // administrators keep their rights.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Allowed(c.access, c.user, c.admin, Right::kWrite), c.write);
    EXPECT_EQ(Allowed(c.access, c.user, c.admin, Right::kDelete), c.remove);
    EXPECT_EQ(Allowed(c.access, c.user, c.admin, Right::kEditors), c.editors);
  }
}

TEST(Owners, EditorsRequestsAreTheKeyAlone) {
  struct Case {
    std::string body;
    bool present;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {R"({"editors": ["bob", "kärt"]})", true, {"bob", "kärt"}, ""},
      {R"({"editors": []})", true, {}, ""},
      {R"({"horizon": 5})", false, {}, ""},
      {R"([1])", false, {}, ""},
      {R"({"editors": "bob"})", true, {}, "kasutajanimede loend"},
      {R"({"editors": [1]})", true, {}, "iga nimi on tekst"},
      {R"({"editors": null})", true, {}, "kasutajanimede loend"},
      {R"({"editors": ["bob"], "horizon": 5})", true, {"bob"}, "eraldi päringuga"},
      {R"({"editors": ["bob"]} x)", true, {"bob"}, "ei ole loetav"},
  };
  // present is true only when a JSON object carries the editors key. The value must be a list of
  // strings, the key must stand alone, and text after the object is refused, each case with its
  // own Estonian words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EditorsRequest e = ReadEditors(c.body);
    EXPECT_EQ(e.present, c.present);
    if (c.error.empty()) {
      EXPECT_EQ(e.error, "");
      EXPECT_EQ(e.names, c.names);
    } else {
      EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
    }
  }
}

TEST(UsersAPI, OnlyTheOwnerEditorsAndAdministratorsChangeAnAnalysis) {
  WithUsers w;
  User admin = Make("juhan", "võti-9");
  admin.Admin = true;
  // Four users, the last an administrator; two seconds later the service has read them.
  ASSERT_TRUE(WriteUsers(w.path, {Make("mari", "võti-1"), Make("jüri", "võti-2"), Make("kärt", "võti-3"), admin}).ok());
  w.now += 2;
  // Created by the first token, so that user becomes the owner.
  Reply made = w.Do("POST", "/v1/analyses", "võti-1", R"({"idea":"Keelata energiajookide müük alla 18-aastastele"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto a = core::base::json::Read<core::analysis::Analysis>(made.body);
  ASSERT_TRUE(a.ok());
  const std::string answer = R"({"question_id":")" + a->Questions[0].ID + R"(","answer":"Umbes 30% noortest"})";
  struct Write {
    std::string name, method, path, body;
  } writes[] = {
      {"answer", "POST", "/v1/analyses/id1/answers", answer},
      {"edit", "PATCH", "/v1/analyses/id1", R"({"horizon": 7})"},
      {"restore", "POST", "/v1/analyses/id1/restore", R"({"version": 1})"},
      {"editors", "PATCH", "/v1/analyses/id1", R"({"editors": ["jüri"]})"},
      {"delete", "DELETE", "/v1/analyses/id1", ""},
  };
  auto refusedTo = [&](const std::string& token, const Write& wr) {
    SCOPED_TRACE(wr.name);
    Reply out = w.Do(wr.method, wr.path, token, wr.body);
    EXPECT_EQ(out.status, 403) << out.body;
    auto p = core::base::json::Read<Problem>(out.body);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Detail, kNoRight);
  };
  // Before any editors are named, the second token may do none of the five writes, and the store
  // still holds a single state.
  for (const auto& wr : writes) refusedTo("võti-2", wr);
  EXPECT_EQ(w.s->store->States("id1").value()->size(), 1u);
  // Everyone reads.
  EXPECT_EQ(w.Do("GET", "/v1/analyses/id1", "võti-2").status, 200);
  EXPECT_EQ(w.Do("GET", "/v1/analyses/id1/versions", "võti-3").status, 200);

  // The returned editors drop both the duplicate and the owner.
  Reply named = w.Do("PATCH", "/v1/analyses/id1", "võti-1", R"({"editors": ["jüri", "mari", "jüri"]})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, R"({"owner":"mari","editors":["jüri"]})");
  // A name that is not a current user is refused with 400.
  EXPECT_EQ(w.Do("PATCH", "/v1/analyses/id1", "võti-1", R"({"editors": ["tundmatu"]})").status, 400);
  EXPECT_EQ(w.Do("GET", "/v1/analyses/id1", "võti-1").headers.front().second, "\"1\"");  // not a state
  // Once named an editor, the second user may answer, edit and restore, but not change editors or
  // delete. The third user still may not answer.
  EXPECT_EQ(w.Do(writes[0].method, writes[0].path, "võti-2", writes[0].body).status, 200);
  EXPECT_EQ(w.Do(writes[1].method, writes[1].path, "võti-2", writes[1].body).status, 200);
  EXPECT_EQ(w.Do(writes[2].method, writes[2].path, "võti-2", writes[2].body).status, 200);
  refusedTo("võti-2", writes[3]);
  refusedTo("võti-2", writes[4]);
  refusedTo("võti-3", writes[0]);
  // The administrator deletes an analysis it neither owns nor edits, and the analysis's access
  // record goes with it.
  EXPECT_EQ(w.Do("DELETE", "/v1/analyses/id1", "võti-9").status, 204);
  EXPECT_FALSE(w.s->store->AccessOf("id1").value().has_value());
}

TEST(UsersAPI, AnUnreadableUsersFileRefusesEveryToken) {
  WithUsers w;
  // Two seconds later the service looks at the damaged file.
  Spit(w.path, "{");
  w.now += 2;
  // Every token, known or not, gets 503 with the fixed detail and a Retry-After header rather than
  // 401, because no token can be checked.
  for (const std::string token : {"võti-1", "võti-2", "vale"}) {
    SCOPED_TRACE(token);
    Reply out = w.Do("GET", "/v1/analyses", token);
    EXPECT_EQ(out.status, 503) << out.body;
    EXPECT_NE(out.body.find(kUsersUnreadable), std::string::npos) << out.body;
    bool retry = false;
    for (const auto& [k, v] : out.headers) retry = retry || k == "Retry-After";
    EXPECT_TRUE(retry);
  }
  ASSERT_TRUE(WriteUsers(w.path, {Make("mari", "võti-1")}).ok());
  // 1.1 seconds pass the wait. The mended file lets its one user in and turns the old second token
  // away with 401.
  w.now += 1.1;
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-1").status, 200);
  EXPECT_EQ(w.Do("GET", "/v1/analyses", "võti-2").status, 401);
}

}  // namespace
}  // namespace server
