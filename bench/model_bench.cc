// The language-model step's own work for one creation, without the model's
// time: both prompts' request bodies, reading both typical replies (envelope,
// check, repair) and carrying them into the analysis with population and
// coverage (target < 1 ms), beside the rule-based Build of the same idea
// (which includes Recompute) as the reference, and the step with its
// Recompute.
#include <benchmark/benchmark.h>

#include "core/analysis/prompts.h"
#include "server/rules/builder.h"
#include "server/model/chat.h"
#include "server/model/map.h"
#include "server/model/reply.h"
#include "server/model/step.h"
#include "testing/model_replies.h"

namespace {

using namespace server::model;

const std::string kIdea =
    "Keelata energiajookide müük alla 18-aastastele, et vähendada noorte regulaarset tarbimist ja parandada "
    "nende und ning keskendumisvõimet koolis.";
const auto kNow = core::base::FromUnix(1767225600, 0);

// The step over an analysis the rules have built: what Run adds to Build besides the two calls.
void stepWork(core::analysis::Analysis& a, const std::string& bodyA, const std::string& bodyB) {
  const auto& table = server::SamplePopulation();
  std::string requestA = RequestBody("mudel", Messages(core::analysis::HypothesisPrompt(), DataBlock(kIdea)),
                                     "hupotees", HypothesisSchema());
  benchmark::DoNotOptimize(requestA);
  auto ca = ReadCompletion(bodyA);
  auto ra = CheckHypothesis(ca->content);
  MapHypothesis(a, ra->reply);
  std::string requestB =
      RequestBody("mudel", Messages(core::analysis::AssessmentPrompt(), AssessmentData(kIdea, a.Hypothesis.Statement)),
                  "hinnang", AssessmentSchema());
  benchmark::DoNotOptimize(requestB);
  auto cb = ReadCompletion(bodyB);
  auto rb = CheckAssessment(cb->content);
  MapAssessment(a, rb->reply);
  Populate(a, table, kNow);
}

void BM_StepOwnWork(benchmark::State& state) {
  const std::string bodyA = testing::CompletionBody(testing::GoodHypothesis());
  const std::string bodyB = testing::CompletionBody(testing::GoodAssessment());
  const auto base = server::BuildByRules(kIdea, "a-1", kNow, server::SamplePopulation());
  for (auto _ : state) {
    state.PauseTiming();
    auto a = base;
    state.ResumeTiming();
    stepWork(a, bodyA, bodyB);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_StepOwnWork)->Unit(benchmark::kMicrosecond);

// The same with replies that need repair: a code fence, numbers in texts, extra items.
void BM_StepOwnWorkRepaired(benchmark::State& state) {
  std::string a = testing::Replace(testing::GoodHypothesis(), "kaudu.\"", "kaudu. Tarbimine väheneb 30 %.\"");
  a = testing::Replace(a, R"({"text": "Kui paljud noored)",
                       R"({"text": "Lisa?", "why": "x", "field": "pohjus"}, {"text": "Kui paljud noored)");
  const std::string bodyA = testing::CompletionBody("```json\n" + a + "\n```");
  const std::string bodyB = testing::CompletionBody(
      testing::Replace(testing::GoodAssessment(), R"("category": "majandus")", R"("category": "raha")"));
  const auto base = server::BuildByRules(kIdea, "a-1", kNow, server::SamplePopulation());
  for (auto _ : state) {
    state.PauseTiming();
    auto an = base;
    state.ResumeTiming();
    stepWork(an, bodyA, bodyB);
    benchmark::DoNotOptimize(an);
  }
}
BENCHMARK(BM_StepOwnWorkRepaired)->Unit(benchmark::kMicrosecond);

// The step's work and the Recompute that Run ends with.
void BM_StepWithRecompute(benchmark::State& state) {
  const std::string bodyA = testing::CompletionBody(testing::GoodHypothesis());
  const std::string bodyB = testing::CompletionBody(testing::GoodAssessment());
  const auto base = server::BuildByRules(kIdea, "a-1", kNow, server::SamplePopulation());
  for (auto _ : state) {
    state.PauseTiming();
    auto a = base;
    state.ResumeTiming();
    stepWork(a, bodyA, bodyB);
    core::analysis::Recompute(a, kNow);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_StepWithRecompute)->Unit(benchmark::kMicrosecond);

// Reference: the rule-based builder of the same idea, Recompute included.
void BM_RulesBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto a = server::Build(kIdea, "a-1", kNow, server::SamplePopulation()).value();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RulesBuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
