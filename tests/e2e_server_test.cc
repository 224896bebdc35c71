// kaalukoda-server as a real process: the command-line tool and the client
// library against it, bad input, faults, load and a crash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "testing/server_process.h"

namespace {

using core::analysis::Analysis;
using core::store::Summary;
namespace json = core::base::json;

// The create test expects the target age range 13 to 17 from this idea.
const std::string kIdea = "Keelata energiajookide müük alla 18-aastastele, et vähendada noorte tarbimist 30 %.";

// A new 20-second deadline for each call.
client::Context Deadline() { return client::WithTimeout(std::chrono::seconds(20)); }

// Creates an analysis through the client as the desktop program does.
client::Failure Create(const client::Client& c, const std::string& idea, Analysis& out, const std::string& actor = "") {
  // Posts a NewAnalysis body through the generic Do and fills out; the returned Failure is false
  // on success, which is why callers assert it false.
  return c.Do(Deadline(), "POST", "/v1/analyses", actor, client::NewAnalysis{idea}, out);
}

// Binary read, so a file's bytes can be compared before and after a refused start.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh service holds three seeded samples; the tool lists them, gets one, creates one and then
// sees four with the new one first, and a missing ID exits 1 with "ei leitud".
TEST(EndToEnd, CommandLineToolListsGetsAndCreates) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::vector<std::string> env{"VELKARO_API_URL=" + (*server)->url};
  const std::string cli = tests::BinPath("kaalukoda-cli");

  auto list = tests::RunProgram(cli, {"list"}, env);
  ASSERT_EQ(list.code, 0) << list.err;
  auto summaries = json::Read<std::vector<Summary>>(list.out);
  ASSERT_TRUE(summaries.ok()) << list.out;
  ASSERT_EQ(summaries->size(), 3u);
  for (const auto& s : *summaries) EXPECT_TRUE(s.Seeded) << s.ID;

  auto got = tests::RunProgram(cli, {"get", (*summaries)[0].ID}, env);
  ASSERT_EQ(got.code, 0) << got.err;
  auto sample = json::Read<Analysis>(got.out);
  ASSERT_TRUE(sample.ok());
  EXPECT_TRUE(sample->Result.has_value());

  auto created = tests::RunProgram(cli, {"create", kIdea}, env);
  ASSERT_EQ(created.code, 0) << created.err;
  auto a = json::Read<Analysis>(created.out);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Idea, kIdea);
  EXPECT_EQ(a->Target, (core::source::AgeRange{13, 17}));

  auto missing = tests::RunProgram(cli, {"get", "pole-olemas"}, env);
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ei leitud"), std::string::npos) << missing.err;

  auto after = tests::RunProgram(cli, {"list"}, env);
  auto all = json::Read<std::vector<Summary>>(after.out);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ID, a->ID);  // the newest first
}

// A list filtered by actor "mari" holds only her creation, with the same UpdatedAt; an actor with
// spaces and "&" that nobody used gives an empty list, not an error.
TEST(EndToEnd, ClientLibraryReadsWhatTheServiceWrites) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto c = client::NewClient((*server)->url, "");
  Analysis created;
  ASSERT_FALSE(Create(c, kIdea, created, "mari")) << "create";
  auto got = c.Get(Deadline(), created.ID);
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.value, created);
  auto mine = c.List(Deadline(), "mari");
  ASSERT_FALSE(mine.error);
  ASSERT_EQ(mine.value.size(), 1u);
  EXPECT_EQ(mine.value[0].ID, created.ID);
  EXPECT_EQ(mine.value[0].UpdatedAt, created.UpdatedAt);
  auto nobody = c.List(Deadline(), "keegi teine & muu");
  ASSERT_FALSE(nobody.error);
  EXPECT_TRUE(nobody.value.empty());
}

TEST(EndToEnd, BadInputGetsClearErrors) {
  // With a create rate of 1, the second creation by the same actor in the rate-limit block is
  // refused with 429.
  auto server = tests::StartServer({"--db", ":memory:", "--create-rate", "1"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto c = client::NewClient((*server)->url, "");

  struct Case {
    std::string name, idea;
    int status;
    std::string message_part;
  } cases[] = {
      {"short idea", "  liiga lühike ", 400, "vähemalt 15"},
      {"long idea", std::string(2001, 'a'), 400, "liiga pikk"},
      {"body over 64 KiB", std::string(70 * 1024, 'a'), 413, "64 KiB"},
  };
  // Each bad body must come back as an API error with the given status and a message part: 2001
  // characters is too long, and a 70 KiB body exceeds the 64 KiB limit, giving 413.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Analysis out;
    auto err = Create(c, cs.idea, out);
    ASSERT_EQ(err.kind, client::Kind::kAPI) << err.message;
    EXPECT_EQ(err.api.Status, cs.status);
    EXPECT_NE(err.message.find(cs.message_part), std::string::npos) << err.message;
  }
  {
    SCOPED_TRACE("wrong type");
    Analysis out;
    // The idea is sent as the integer 5; the 400 must name the field „idea“.
    auto err = c.Do(Deadline(), "POST", "/v1/analyses", "", std::map<std::string, std::int64_t>{{"idea", 5}}, out);
    ASSERT_EQ(err.kind, client::Kind::kAPI);
    EXPECT_EQ(err.api.Status, 400);
    EXPECT_NE(err.message.find("„idea“"), std::string::npos) << err.message;
  }
  // (A request line over 8 KiB gets 414 instead; see listener_test.)
  for (std::string id : {std::string("a/b"), std::string(".."), std::string("a\0b", 3), std::string(5000, 'x'),
                         std::string("/"), std::string("%2F")}) {
    // IDs with a slash, "..", an embedded NUL (kept by the length-3 constructor), 5000 characters,
    // a bare "/" and an encoded slash must all end as not found.
    SCOPED_TRACE(id.substr(0, 20));
    auto got = c.Get(Deadline(), id);
    EXPECT_TRUE(client::Is(got.error, client::ErrNotFound)) << got.error.message;
  }
  {
    // The first creation by "mari" passes and an immediate second is refused; ErrorText returns
    // the 429 detail unchanged.
    SCOPED_TRACE("rate limit");
    Analysis out;
    ASSERT_FALSE(Create(c, kIdea, out, "mari"));
    auto err = Create(c, kIdea, out, "mari");
    ASSERT_EQ(err.kind, client::Kind::kAPI);
    EXPECT_EQ(err.api.Status, 429);
    // The desktop program shows a 429 detail as it stands.
    EXPECT_EQ(client::ErrorText(err), err.api.Detail);
    EXPECT_NE(err.api.Detail.find("sekundi pärast"), std::string::npos);
  }
  // Nothing refused was stored.
  auto list = c.List(Deadline(), "");
  ASSERT_FALSE(list.error);
  EXPECT_EQ(list.value.size(), 4u);
}

TEST(EndToEnd, BusyAndTokenReplies) {
  {
    SCOPED_TRACE("busy");
    // With max-pending 0 the creation is refused as busy.
    auto server = tests::StartServer({"--db", ":memory:", "--max-pending", "0"});
    ASSERT_TRUE(server.ok()) << server.error().message;
    Analysis out;
    auto err = Create(client::NewClient((*server)->url, ""), kIdea, out);
    EXPECT_TRUE(client::Is(err, client::ErrBusy)) << err.message;
  }
  {
    SCOPED_TRACE("token");
    const std::string token = "tõeliselt-salajane-võti-0123456789";
    auto server = tests::StartServer({"--db", ":memory:"}, {"KAALUKODA_SERVER_TOKEN=" + token});
    ASSERT_TRUE(server.ok()) << server.error().message;
    // An empty and a wrong token both get 401, for a list and for a Get of an ID that does not
    // exist, so the token is checked before the lookup.
    for (std::string wrong : {std::string(""), std::string("vale")}) {
      auto denied = client::NewClient((*server)->url, wrong).List(Deadline(), "");
      ASSERT_EQ(denied.error.kind, client::Kind::kAPI);
      EXPECT_EQ(denied.error.api.Status, 401);
      EXPECT_FALSE(denied.error.api.Detail.empty());
      auto missing = client::NewClient((*server)->url, wrong).Get(Deadline(), "x");
      EXPECT_EQ(missing.error.api.Status, 401);
    }
    auto allowed = client::NewClient((*server)->url, token).List(Deadline(), "");
    EXPECT_FALSE(allowed.error) << allowed.error.message;
    // The service must stop with exit status 0 on SIGTERM; its log then has access lines for both
    // the refused and the allowed list, and no token.
    EXPECT_EQ((*server)->Stop(SIGTERM), 0);
    std::string log = (*server)->Log();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_NE(log.find("\"GET /v1/analyses\" 401"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /v1/analyses\" 200"), std::string::npos) << log;
  }
}

TEST(EndToEnd, AShortSharedTokenStopsTheStart) {
  std::string oo;
  // Each "õ" is two bytes, so this is 62 bytes but 31 characters; both this and 31 ASCII bytes are
  // refused with a count of 31, while 32 characters start, so the length is counted in characters.
  for (int i = 0; i < 31; ++i) oo += "õ";  // 62 bytes, 31 characters
  for (const std::string& token : {std::string(31, 'k'), oo}) {
    SCOPED_TRACE(token);
    auto run = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "127.0.0.1:0", "--db", ":memory:"},
                                 {"KAALUKODA_SERVER_TOKEN=" + token}, 10);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("KAALUKODA_SERVER_TOKEN on liiga lühike (31 märki)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("teenust ei käivitatud"), std::string::npos) << run.err;
    // The refused token is not echoed in the error.
    EXPECT_EQ(run.err.find(token), std::string::npos);
  }
  auto server = tests::StartServer({"--db", ":memory:"}, {"KAALUKODA_SERVER_TOKEN=" + std::string(32, 'k')});
  ASSERT_TRUE(server.ok()) << server.error().message;
}

TEST(EndToEnd, TokenWithoutAWorkingDigestStopsTheStart) {
  // An OpenSSL configuration with only the base provider: no SHA-256 at all.
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-e2e-digest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string conf = (dir / "openssl.cnf").string();
  // The configuration activates only OpenSSL's base provider; with a server token set, the start
  // must fail naming SHA-256.
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                         "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n";
  auto run = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "127.0.0.1:0", "--db", ":memory:"},
                               {"OPENSSL_CONF=" + conf, "KAALUKODA_SERVER_TOKEN=salajane"}, 10);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("SHA-256"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("teenust ei käivitatud"), std::string::npos) << run.err;
  std::filesystem::remove_all(dir);
}

TEST(EndToEnd, ClientsThatGoAwayMidRequestLeaveTheServiceWorking) {
  auto server = tests::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().message;
  // A cut request line, a body shorter than its Content-Length, and headers with no body at all;
  // each is sent on its own connection, which is then closed, three rounds of each.
  const std::string partial[] = {
      "GET /v1/anal",
      "POST /v1/analyses HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"idea\":\"Keelata",
      "POST /v1/analyses HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n",
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& bytes : partial) {
      int fd = tests::ConnectLoopback((*server)->port);
      ASSERT_GE(fd, 0);
      // MSG_NOSIGNAL keeps a connection reset by the service from raising SIGPIPE in the test.
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
  }
  auto c = client::NewClient((*server)->url, "");
  auto list = c.List(Deadline(), "");
  ASSERT_FALSE(list.error) << list.error.message;
  // Afterwards the service still lists and creates normally.
  EXPECT_EQ(list.value.size(), 3u);  // the cut creations stored nothing
  Analysis out;
  EXPECT_FALSE(Create(c, kIdea, out));
}

TEST(EndToEnd, UnusableDatabaseStopsTheStartAndIsLeftAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-e2e-db-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string garbage = (dir / "rikutud.db").string();
  // A file of repeated filler bytes that is not a database; the refused start must leave it byte
  // for byte as before and create no -wal file beside it.
  std::ofstream(garbage) << std::string(8192, '\x42');
  const std::string before = ReadFile(garbage);

  auto run = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "127.0.0.1:0", "--db", garbage}, {});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("ei ole kasutatav Kaalukoda andmebaas"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(garbage), before);
  EXPECT_FALSE(std::filesystem::exists(garbage + "-wal"));

  // A folder named with --db is not made.
  const std::string nowhere = (dir / "puudub" / "k.db").string();
  // A --db path whose parent folder is missing is refused, and the folder is not created.
  auto missing = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "127.0.0.1:0", "--db", nowhere}, {});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ei ole olemas"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "puudub"));
  // The default place makes its folder for the owner only, and the file too.
  {
    // With no --db, the database goes under XDG_DATA_HOME; the folder must be 0700 and the file
    // 0600, compared after masking with perms::all.
    auto server = tests::StartServer({}, {"XDG_DATA_HOME=" + (dir / "andmed").string()});
    ASSERT_TRUE(server.ok()) << server.error().message;
    auto perms = [](const std::filesystem::path& p) {
      return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(perms(dir / "andmed" / "kaalukoda"), std::filesystem::perms::owner_all);
    EXPECT_EQ(perms(dir / "andmed" / "kaalukoda" / "kaalukoda.db"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The first run creates the database and stops cleanly; after the file is made owner-read-only,
  // a start must be refused and the file left unchanged.
  if (::geteuid() != 0) {  // root may write a read-only file
    const std::string ro = (dir / "ainult-lugemiseks.db").string();
    auto first = tests::StartServer({"--db", ro});
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ((*first)->Stop(SIGTERM), 0);
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read);
    const std::string ro_before = ReadFile(ro);
    auto refused = tests::RunProgram(tests::BinPath("kaalukoda-server"), {"--listen", "127.0.0.1:0", "--db", ro}, {});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("ei saa kirjutada"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadFile(ro), ro_before);
  }
  std::filesystem::remove_all(dir);
}

TEST(EndToEnd, HelpAndBadOptions) {
  // A port that another socket holds.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out_part, err_part;
  } cases[] = {
      {"help", {"--help"}, 0, "--listen HOST:PORT", ""},
      {"unknown option", {"--frobnicate"}, 2, "", "tundmatu valik „--frobnicate“"},
      {"bad address", {"--listen", "8787"}, 2, "", "HOST:PORT"},
      {"address in use", {"--listen", busy, "--db", ":memory:"}, 1, "", "ei saa kuulata"},
  };
  // An empty out_part or err_part always matches, since find("") returns 0; "8787" has no host, so
  // it is a usage error (2), while a busy port is a runtime failure (1).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = tests::RunProgram(tests::BinPath("kaalukoda-server"), c.args, {});
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.out.find(c.out_part), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
  ::close(held);
}

TEST(EndToEnd, PopulationTableFromAFile) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-e2e-pop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "RV021.csv").string(), bad = (dir / "vigane.csv").string();
  // Ages 12, 13, 17 and 18; only 13 and 17 fall in the target 13 to 17, so 2022 gives 2000 + 3000
  // = 5000 and 2023 gives 2100 + 3100 = 5200.
  std::ofstream(good) << "\"Vanus\",\"2022\",\"2023\"\n\"12\",\"1000\",\"1100\"\n"
                         "\"13\",\"2000\",\"2100\"\n\"17\",\"3000\",\"3100\"\n\"18\",\"9000\",\"9000\"\n";
  // An age group written as a range, "0-4"; the start is refused naming it.
  std::ofstream(bad) << "Vanus,2022\n0-4,100\n";

  auto server = tests::StartServer({"--db", ":memory:", "--population", good});
  ASSERT_TRUE(server.ok()) << server.error().message;
  Analysis a;
  ASSERT_FALSE(Create(client::NewClient((*server)->url, ""), kIdea, a));
  EXPECT_EQ(a.Population.Points, (std::vector<core::source::Point>{{2022, 5000}, {2023, 5200}}));
  // The source is named by the file's base name, not its full path.
  EXPECT_EQ(a.Population.Meta.Name, "RV021.csv");
  EXPECT_TRUE(a.Result.has_value());

  auto refused = tests::RunProgram(tests::BinPath("kaalukoda-server"),
                                   {"--listen", "127.0.0.1:0", "--db", ":memory:", "--population", bad}, {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("vanuserühm „0-4“"), std::string::npos) << refused.err;
  std::filesystem::remove_all(dir);
}

// SIGINT must give exit status 0 and "andmebaas suletud" in the log; after a restart on the same
// file, the analysis is found and the list has the three samples plus it.
TEST(EndToEnd, SignalFinishesAndClosesTheDatabase) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-e2e-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "k.db").string();
  std::string id;
  {
    auto server = tests::StartServer({"--db", db});
    ASSERT_TRUE(server.ok()) << server.error().message;
    Analysis out;
    ASSERT_FALSE(Create(client::NewClient((*server)->url, ""), kIdea, out));
    id = out.ID;
    EXPECT_EQ((*server)->Stop(SIGINT), 0);
    EXPECT_NE((*server)->Log().find("andmebaas suletud"), std::string::npos);
  }
  // A clean close leaves no write-ahead log behind.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  auto again = tests::StartServer({"--db", db});
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto got = client::NewClient((*again)->url, "").Get(Deadline(), id);
  EXPECT_FALSE(got.error) << got.error.message;
  auto list = client::NewClient((*again)->url, "").List(Deadline(), "");
  EXPECT_EQ(list.value.size(), 4u);  // samples are added to an empty database only
  // The restarted service is stopped before its folder is removed.
  again->reset();
  std::filesystem::remove_all(dir);
}

TEST(EndToEnd, MixedLoadFromEightClients) {
  auto server = tests::StartServer({"--db", ":memory:", "--create-rate", "20"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto c = client::NewClient((*server)->url, "");
  // 8 threads of 250 requests each: every fourth a creation, every fourth a list (half of those
  // filtered by the thread's actor), the rest Gets of the newest known ID.
  constexpr int kClients = 8, kPerClient = 250;  // 2,000 requests
  std::mutex mu;
  std::map<std::string, Analysis> acknowledged;
  std::vector<std::string> unexpected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      const std::string actor = "koormus-" + std::to_string(t);
      // Starts at a sample's ID, so Gets before the thread's first successful creation still have
      // a target.
      std::string known = "naidis-energiajoogid";
      for (int i = 0; i < kPerClient; ++i) {
        client::Failure err;
        switch (i % 4) {
          case 0: {
            Analysis a;
            err = Create(c, kIdea + " Variant " + std::to_string(t) + "-" + std::to_string(i) + ".", a, actor);
            if (!err) {
              std::lock_guard lock(mu);
              known = a.ID;
              acknowledged[a.ID] = std::move(a);
            }
            break;
          }
          case 1:
            err = c.List(Deadline(), i % 8 == 1 ? actor : "").error;
            break;
          default:
            err = c.Get(Deadline(), known).error;
            break;
        }
        // Only busy and 429 refusals are acceptable under this load; any other failure is
        // collected.
        bool allowed = !err || client::Is(err, client::ErrBusy) ||
                       (err.kind == client::Kind::kAPI && err.api.Status == 429);
        if (!allowed) {
          std::lock_guard lock(mu);
          unexpected.push_back(err.message);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The message operands are evaluated only on failure, when unexpected is not empty, so front()
  // has an element; the first 4000 characters of the log are added.
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected, first: " << unexpected.front() << "\n"
                                 << (*server)->Log().substr(0, 4000);
  EXPECT_FALSE(acknowledged.empty());
  for (const auto& [id, a] : acknowledged) {
    auto got = c.Get(Deadline(), id);
    ASSERT_FALSE(got.error) << id << ": " << got.error.message;
    EXPECT_EQ(got.value, a) << id;
  }
  auto list = c.List(Deadline(), "");
  ASSERT_FALSE(list.error);
  // Every acknowledged creation must read back unchanged, and the list holds exactly them plus the
  // three samples.
  EXPECT_EQ(list.value.size(), acknowledged.size() + 3);
}

TEST(EndToEnd, AcknowledgedCreationsSurviveAKill) {
  auto dir = std::filesystem::temp_directory_path() / ("kaalukoda-e2e-crash-" + std::to_string(::getpid()));
  // Cleared first, so a database left behind by an earlier run with the same process ID does not
  // count.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "k.db").string();
  std::mutex mu;
  std::map<std::string, Analysis> acknowledged;
  {
    // The rate limit is set to one million, so the four threads can create without being refused
    // by it.
    auto server = tests::StartServer({"--db", db, "--create-rate", "1000000"});
    ASSERT_TRUE(server.ok()) << server.error().message;
    auto c = client::NewClient((*server)->url, "");
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200 && !killed.load(); ++i) {
          Analysis a;
          auto err = Create(c, kIdea + " Purse " + std::to_string(t) + "-" + std::to_string(i) + ".", a);
          // Refused or cut off by the kill: not acknowledged. A kill between the
          // reply's header and its body leaves a success without a document,
          // which acknowledges nothing either.
          if (err || a.ID.empty()) continue;
          std::lock_guard lock(mu);
          acknowledged[a.ID] = std::move(a);
        }
      });
    }
    // Kill once some creations have been acknowledged, while the others are under way.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (acknowledged.size() >= 40) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*server)->Kill();
    // Set after the kill so the threads stop starting new creations; requests already under way
    // fail and are not counted.
    killed.store(true);
    for (auto& th : threads) th.join();
  }
  ASSERT_FALSE(acknowledged.empty());
  auto again = tests::StartServer({"--db", db});
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto c = client::NewClient((*again)->url, "");
  // After a restart on the same file, every acknowledged analysis must come back identical.
  for (const auto& [id, a] : acknowledged) {
    auto got = c.Get(Deadline(), id);
    ASSERT_FALSE(got.error) << id << ": " << got.error.message;
    EXPECT_EQ(got.value, a) << id;
  }
  again->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
