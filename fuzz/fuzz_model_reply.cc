// libFuzzer target for the model step's reply check and mapping: any body
// (a chat-completions envelope, or the reply object itself) must neither
// crash nor break an invariant, and every accepted reply must give an
// analysis that writes and reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/analysis/prompts.h"
#include "core/base/json.h"
#include "server/rules/builder.h"
#include "server/model/map.h"
#include "server/model/reply.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_model_reply: %s\n", what);
    std::abort();
  }
}

// A fixed clock, so Populate and Recompute give the same analysis on every run.
const auto kNow = core::base::FromUnix(1767225600, 0);

const core::analysis::Analysis& base() {
  // Built once from a fixed proposal text by the rules builder; every use below takes a copy.
  static const auto a =
      server::BuildByRules("Keelata energiajookide müük alla 18-aastastele.", "a-1", kNow, server::SamplePopulation());
  return a;
}

bool noEstimate(std::string_view s) {
  // A text may keep a number-with-unit match only across a sentence cut.
  std::vector<std::string> removed;
  // WithoutEstimates collects what it strips in removed; an empty list means nothing was stripped.
  server::model::WithoutEstimates(s, removed);
  return removed.empty();
}

void roundTrip(core::analysis::Analysis& a) {
  // The order matters: the series is populated before Recompute uses it, and only the finished
  // analysis must survive a write and a read unchanged.
  server::model::Populate(a, server::SamplePopulation(), kNow);
  core::analysis::Recompute(a, kNow);
  auto doc = core::base::json::Write(a);
  check(doc.ok(), "analysis cannot be written");
  auto back = core::base::json::Read<core::analysis::Analysis>(*doc);
  check(back.ok(), "analysis cannot be read back");
  check(*back == a, "analysis differs after writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto completion = server::model::ReadCompletion(body);
  // A body that is not a completion envelope is taken as the reply object itself.
  const std::string content = completion.ok() ? completion->content : std::string(body);

  // The hypothesis and assessment checks both run on the same content, so one body may be accepted
  // by both.
  if (auto h = server::model::CheckHypothesis(content); h.ok()) {
    const auto& r = h->reply;
    check(r.questions.size() == server::model::kQuestions, "question count");
    check(r.scenarios.size() == server::model::kScenarios, "scenario count");
    check(r.horizon >= 1 && r.horizon <= 15, "horizon");
    check(r.fields.size() == 9, "fields");
    // repaired must be set exactly when at least one repair was recorded.
    check(h->repaired == !h->repairs.empty(), "repaired flag");
    check(noEstimate(r.statement) && noEstimate(r.title), "estimate left in a text");
    for (const auto& s : r.scenarios) {
      check(s.age_min <= s.age_max && s.age_min >= 0 && s.age_max <= 120, "scenario ages");
      // Alternatives must stay inside the target's ages only when the target is age-based.
      if (s.kind == "alternatiiv" && r.target.age_based) {
        check(s.age_min >= r.target.age_min && s.age_max <= r.target.age_max, "alternative outside the target");
      }
    }
    // The copy keeps the shared base unchanged between inputs.
    auto a = base();
    server::model::MapHypothesis(a, r);
    roundTrip(a);
  }
  if (auto b = server::model::CheckAssessment(content); b.ok()) {
    const auto& r = b->reply;
    // The reply lists may be shorter than asked, but never longer.
    check(r.impacts.size() <= server::model::kImpacts && r.stakeholders.size() <= server::model::kParties &&
              r.risks.size() <= server::model::kRisks,
          "list longer than asked");
    auto a = base();
    server::model::MapAssessment(a, r);
    roundTrip(a);
  }
  return 0;
}
