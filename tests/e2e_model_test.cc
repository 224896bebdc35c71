// kaalukoda-server --llm-url as a real process against a scripted
// chat-completions server, with creations through kaalukoda-cli and through
// the client the desktop program uses.
#include <gtest/gtest.h>

#include "client/client.h"
#include "testing/http_server.h"
#include "core/analysis/analysis.h"
#include "core/base/json.h"
#include "testing/model_replies.h"
#include "testing/server_process.h"

namespace {

namespace json = core::base::json;
using client::testing::JSONReply;
using client::testing::Request;

// A distinctive key, so a search for it in the server log or program output finds only a leak.
const std::string kKey = "sk-e2e-saladus-987";
const std::string kIdea = "Keelata energiajookide müük alla 18-aastastele, et noored magaksid paremini.";

// Each creation makes two model requests; a body that mentions "stakeholders" gets the assessment
// reply and any other the hypothesis. A repeat of the same idea must be a new analysis answered
// wholly from the cache: no new requests, every call Cached at zero cost, same scenarios.
TEST(EndToEndModel, CreatesWithTheModelAndAnswersARepeatFromTheCache) {
  client::testing::Server fake([](const Request& r) {
    bool assessment = r.body.find("stakeholders") != std::string::npos;
    return JSONReply(200, server::model::testing::CompletionBody(assessment ? server::model::testing::GoodAssessment()
                                                                            : server::model::testing::GoodHypothesis()));
  });
  // The key travels in the environment rather than the arguments; nonzero prices make CostUSD
  // positive for the first, uncached calls.
  auto server = tests::StartServer({"--db", ":memory:", "--llm-url", fake.URL() + "/v1", "--llm-model", "e2e-mudel",
                                    "--llm-timeout", "20", "--llm-price-in", "1", "--llm-price-out", "2"},
                                   {"KAALUKODA_LLM_KEY=" + kKey});
  ASSERT_TRUE(server.ok()) << server.error().message;
  // kaalukoda-cli finds the service through VELKARO_API_URL.
  const std::vector<std::string> env{"VELKARO_API_URL=" + (*server)->url};
  const std::string cli = tests::BinPath("kaalukoda-cli");

  auto first = tests::RunProgram(cli, {"create", kIdea}, env);
  ASSERT_EQ(first.code, 0) << first.err;
  auto a = json::Read<core::analysis::Analysis>(first.out);
  ASSERT_TRUE(a.ok()) << first.out;
  EXPECT_EQ(a->Title, "Energiajookide müügikeeld alaealistele");
  ASSERT_EQ(a->ModelCalls.size(), 2u);
  for (const auto& c : a->ModelCalls) {
    EXPECT_TRUE(c.FallbackReason.empty()) << c.FallbackReason;
    EXPECT_FALSE(c.Cached);
    EXPECT_GT(c.CostUSD, 0);
  }
  // Both model calls of the first creation reached the fake, carrying the key as a Bearer token.
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "Bearer " + kKey);

  auto second = tests::RunProgram(cli, {"create", kIdea}, env);
  ASSERT_EQ(second.code, 0) << second.err;
  auto b = json::Read<core::analysis::Analysis>(second.out);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->ID, a->ID);
  // Still two requests after the repeat, so the second creation made no model request.
  EXPECT_EQ(fake.Requests().size(), 2u);
  for (const auto& c : b->ModelCalls) {
    EXPECT_TRUE(c.Cached);
    EXPECT_EQ(c.CostUSD, 0);
  }
  EXPECT_EQ(b->Scenarios, a->Scenarios);

  // The log names the configured model but never the key, and the key does not reach the tool's
  // output either.
  const std::string log = (*server)->Log();
  EXPECT_NE(log.find("e2e-mudel"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(first.out.find(kKey), std::string::npos);
}

// Here the URL has no /v1 suffix; the client sends actor "ametnik" with a 60-second deadline, and
// the recorded provider is the fake's host.
TEST(EndToEndModel, TheDesktopProgramsClientCreatesWithTheModel) {
  client::testing::Server fake([](const Request& r) {
    bool assessment = r.body.find("stakeholders") != std::string::npos;
    return JSONReply(200, server::model::testing::CompletionBody(assessment ? server::model::testing::GoodAssessment()
                                                                            : server::model::testing::GoodHypothesis()));
  });
  auto server = tests::StartServer({"--db", ":memory:", "--llm-url", fake.URL(), "--llm-model", "e2e-mudel"},
                                   {"KAALUKODA_LLM_KEY=" + kKey});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const client::Client c = client::NewClient((*server)->url, "");
  auto made = c.Create(client::WithTimeout(std::chrono::seconds(60)), kIdea, "ametnik");
  ASSERT_FALSE(made.error) << made.error.message;
  EXPECT_EQ(made.value.Title, "Energiajookide müügikeeld alaealistele");
  ASSERT_EQ(made.value.ModelCalls.size(), 2u);
  EXPECT_EQ(made.value.ModelCalls[0].Model, "fake-1");  // as the reply names it
  EXPECT_EQ(made.value.ModelCalls[0].Provider, "127.0.0.1");
  EXPECT_TRUE(made.value.ModelCalls[0].FallbackReason.empty()) << made.value.ModelCalls[0].FallbackReason;
  EXPECT_TRUE(made.value.Result.has_value());
  // What the desktop program opens afterwards is the same stored analysis.
  auto got = c.Get(client::WithTimeout(std::chrono::seconds(20)), made.value.ID);
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.value, made.value);
  EXPECT_EQ((*server)->Log().find(kKey), std::string::npos);
}

// Every model request gets 401; the creation still succeeds with exit 0, a notice containing
// "reeglite järgi" and a result, and the log names the key's variable but not its value.
TEST(EndToEndModel, AFailingModelStillCreatesFromTheRules) {
  client::testing::Server fake([](const Request&) { return JSONReply(401, R"({"error":"bad key"})"); });
  auto server = tests::StartServer({"--db", ":memory:", "--llm-url", fake.URL(), "--llm-model", "m"},
                                   {"KAALUKODA_LLM_KEY=" + kKey});
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto run = tests::RunProgram(tests::BinPath("kaalukoda-cli"), {"create", kIdea},
                               {"VELKARO_API_URL=" + (*server)->url});
  ASSERT_EQ(run.code, 0) << run.err;
  auto a = json::Read<core::analysis::Analysis>(run.out);
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->Notice.find("reeglite järgi"), std::string::npos) << a->Notice;
  EXPECT_TRUE(a->Result.has_value());
  const std::string log = (*server)->Log();
  EXPECT_NE(log.find("KAALUKODA_LLM_KEY"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
}

}  // namespace
