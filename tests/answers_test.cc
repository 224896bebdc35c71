// The bounds on writing one analysis, against kaalukoda-server as a real
// process on an SQLite file: how long an answered field may grow, how many
// writes one writer may make a minute, and the saved states a page at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "core/hypothesis/hypothesis.h"
#include "testing/loopback_http.h"
#include "testing/server_process.h"

namespace {

using core::analysis::Analysis;
namespace json = core::base::json;

const std::string kIdea = "Keelata energiajookide müük alla 18-aastastele, et vähendada noorte tarbimist 30 %.";

struct Server {
  std::unique_ptr<tests::ServerProcess> process;
  std::string db;
};

// A server on a database file of its own, with the given extra flags.
Server Start(const std::string& name, std::vector<std::string> flags = {}) {
  Server s;
  static int n = 0;
  s.db = testing::TempDir() + "kaalukoda-answers-" + std::to_string(getpid()) + "-" + name + std::to_string(++n) + ".db";
  std::remove(s.db.c_str());
  std::vector<std::string> args{"--db", s.db, "--no-samples"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto p = tests::StartServer(args);
  EXPECT_TRUE(p.ok()) << p.error().message;
  if (p.ok()) s.process = std::move(*p);
  return s;
}

Analysis Create(tests::http::Conn& c) {
  auto r = c.Do("POST", "/v1/analyses", json::Write(core::analysis::NewAnalysis{kIdea}).value());
  EXPECT_EQ(r.status, 201) << r.body;
  auto a = json::Read<Analysis>(r.body);
  EXPECT_TRUE(a.ok()) << r.body;
  return a.ok() ? *a : Analysis{};
}

std::string AnswerBody(const std::string& qid, const std::string& answer) {
  return "{\"question_id\":" + json::Write(qid).value() + ",\"answer\":" + json::Write(answer).value() + "}";
}

std::string FormEscape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// A browser's visit to a page: the cookies it is given and the form token on it.
struct Visit {
  std::string cookies, csrf;
};

Visit Open(tests::http::Conn& c, const std::string& path) {
  auto r = c.Do("GET", path);
  EXPECT_EQ(r.status, 200) << r.body;
  Visit v;
  for (const auto& [k, value] : r.headers) {
    std::string key = k;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key != "set-cookie") continue;
    v.cookies += (v.cookies.empty() ? "" : "; ") + value.substr(0, value.find(';'));
  }
  const std::string marker = "name=\"csrf\" value=\"";
  if (auto at = r.body.find(marker); at != std::string::npos) {
    at += marker.size();
    v.csrf = r.body.substr(at, r.body.find('"', at) - at);
  }
  return v;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Answers, AFieldOver20000CharactersTakesNoMoreAnswers) {
  auto s = Start("field", {"--write-rate", "1000"});
  ASSERT_TRUE(s.process);
  tests::http::Conn c(s.process->url);
  Analysis a = Create(c);
  ASSERT_FALSE(a.Questions.empty());
  const auto& q = a.Questions.front();
  const std::string title = core::hypothesis::Title(q.Field);
  std::string answer;
  while (answer.size() < 1990) answer += "pikk vastus ";
  answer.resize(1990);

  const std::string path = "/v1/analyses/" + a.ID + "/answers";
  int accepted = 0;
  tests::http::Response refused;
  for (int i = 0; i < 20 && refused.status == 0; ++i) {
    auto r = c.Do("POST", path, AnswerBody(q.ID, answer));
    if (r.status == 200) {
      ++accepted;
    } else {
      refused = r;
    }
  }
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(accepted, 10);  // 10 answers of 1 990 characters and 9 spaces fit in 20 000, an eleventh would not
  const std::string detail = "Välja „" + title + "“ tekst on liiga pikk: lubatud on kuni 20000 märki";
  EXPECT_NE(refused.body.find(detail), std::string::npos) << refused.body;
  // The field is as long as the accepted answers made it, and the state count stayed.
  auto now = json::Read<Analysis>(c.Do("GET", "/v1/analyses/" + a.ID).body);
  ASSERT_TRUE(now.ok());
  EXPECT_LE(core::hypothesis::Get(now->Hypothesis, q.Field).size(), 20000u * 2);
  EXPECT_EQ(c.Do("GET", "/v1/analyses/" + a.ID).Header("ETag"), "\"11\"");

  // The workspace's answer form says the same on the page.
  const std::string page = "/analuus/" + a.ID + "/hupotees";
  Visit v = Open(c, page);
  ASSERT_FALSE(v.csrf.empty());
  auto form = c.Do("POST", "/analuus/" + a.ID + "/vastus",
                   "csrf=" + FormEscape(v.csrf) + "&kusimus=" + FormEscape(q.ID) + "&vastus=" + FormEscape(answer),
                   {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + v.cookies,
                    "Origin: " + s.process->url});
  EXPECT_EQ(form.status, 400) << form.body.substr(0, 400);
  EXPECT_NE(form.body.find(detail), std::string::npos) << form.body;
  // Another question's field still takes answers.
  for (const auto& other : a.Questions) {
    if (other.Field == q.Field) continue;
    EXPECT_EQ(c.Do("POST", path, AnswerBody(other.ID, "lühike vastus")).status, 200);
    break;
  }
}

TEST(Answers, WritesAreLimitedPerAnalysisAndWriter) {
  // Three writes a minute: a token comes back every 20 s, far longer than the
  // writes below take even under the sanitizers (at the default of 60, one
  // comes back every second and a slow run would see it).
  constexpr int kRate = 3;
  auto s = Start("limit", {"--write-rate", std::to_string(kRate)});
  ASSERT_TRUE(s.process);
  tests::http::Conn c(s.process->url);
  Analysis a = Create(c);
  ASSERT_FALSE(a.Questions.empty());
  const std::string answers = "/v1/analyses/" + a.ID + "/answers";
  const std::string body = AnswerBody(a.Questions.back().ID, "jah");
  // Answers, edits and restores all count.
  for (int i = 0; i < kRate; ++i) {
    tests::http::Response r;
    if (i % 3 == 0) r = c.Do("POST", answers, body, {"X-Zq-Actor: mari"});
    if (i % 3 == 1) r = c.Do("PATCH", "/v1/analyses/" + a.ID, "{\"horizon\":" + std::to_string(5 + i % 2) + "}", {"X-Zq-Actor: mari"});
    if (i % 3 == 2) r = c.Do("POST", "/v1/analyses/" + a.ID + "/restore", "{\"version\":1}", {"X-Zq-Actor: mari"});
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
  }
  auto over = c.Do("POST", answers, body, {"X-Zq-Actor: mari"});
  ASSERT_EQ(over.status, 429) << over.body;
  EXPECT_FALSE(over.Header("Retry-After").empty());
  EXPECT_NE(over.body.find("Liiga palju muudatusi selles analüüsis"), std::string::npos) << over.body;
  // Another writer, and the same writer on another analysis, are not held back.
  EXPECT_EQ(c.Do("POST", answers, body, {"X-Zq-Actor: jaan"}).status, 200);
  Analysis b = Create(c);
  EXPECT_EQ(c.Do("POST", "/v1/analyses/" + b.ID + "/answers", AnswerBody(b.Questions.back().ID, "jah"),
                 {"X-Zq-Actor: mari"})
                .status,
            200);
}

TEST(Answers, SavedStatesComeFiftyAPage) {
  auto s = Start("pages", {"--write-rate", "1000"});
  ASSERT_TRUE(s.process);
  tests::http::Conn c(s.process->url);
  Analysis a = Create(c);
  ASSERT_FALSE(a.Questions.empty());
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(c.Do("POST", "/v1/analyses/" + a.ID + "/answers", AnswerBody(a.Questions.back().ID, "v" + std::to_string(i))).status, 200);
  }
  // 121 states: 121…72, 71…22, 21…1, each page naming the next in its Link header.
  const std::string versions = "/v1/analyses/" + a.ID + "/versions";
  struct Page {
    std::string query;
    std::int64_t newest, oldest;
    std::string next;
  } pages[] = {{"", 121, 72, "<" + versions + "?enne=72>; rel=\"next\""},
               {"?enne=72", 71, 22, "<" + versions + "?enne=22>; rel=\"next\""},
               {"?enne=22", 21, 1, ""}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    auto r = c.Do("GET", versions + p.query);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body.front(), '[');
    ASSERT_EQ(Count(r.body, "{\"version\":"), p.newest - p.oldest + 1);
    EXPECT_NE(r.body.find("{\"version\":" + std::to_string(p.newest) + ","), std::string::npos);
    EXPECT_EQ(r.Header("Link"), p.next);
  }
  EXPECT_EQ(c.Do("GET", versions + "?enne=x").status, 400);

  // The history page: 50 states and a link to the older ones; the older page links back.
  const std::string history = "/analuus/" + a.ID + "/ajalugu";
  auto first = c.Do("GET", history);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Count(first.body, "<strong>Versioon "), 50);
  EXPECT_NE(first.body.find("href=\"" + history + "?enne=72\">Vanemad versioonid →"), std::string::npos);
  EXPECT_EQ(first.body.find("Uuemad versioonid"), std::string::npos);
  auto older = c.Do("GET", history + "?enne=72");
  ASSERT_EQ(older.status, 200);
  EXPECT_EQ(Count(older.body, "<strong>Versioon "), 50);
  EXPECT_NE(older.body.find("<strong>Versioon 71</strong>"), std::string::npos);
  EXPECT_NE(older.body.find("href=\"" + history + "\">← Uuemad versioonid"), std::string::npos);
  EXPECT_NE(older.body.find("href=\"" + history + "?enne=22\">Vanemad versioonid →"), std::string::npos);

  // A removal takes every state; nothing of it reads afterwards.
  ASSERT_EQ(c.Do("DELETE", "/v1/analyses/" + a.ID).status, 204);
  EXPECT_EQ(c.Do("GET", versions).status, 404);
  EXPECT_EQ(c.Do("GET", versions + "/60").status, 404);
}

}  // namespace
