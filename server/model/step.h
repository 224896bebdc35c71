// The language-model step of a creation: the idea screened, prompt A
// (hypothesis) and prompt B (assessment) sent to the chat-completions
// service, the replies checked, repaired and carried into the analysis that
// the rule-based builder made. A call that fails leaves its part as the rules
// built it, says why in its ModelCall and in the analysis's notice; the
// creation itself never fails because of the model.
//
//   auto step = server::model::NewStep(config, store.get());
//   service->build = [&](std::string_view idea, std::string id, core::base::Time now) {
//     return server::model::Run(*step, idea, std::move(id), now, service->population);
//   };
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/analysis/analysis.h"
#include "core/base/digest.h"
#include "core/base/time.h"
#include "server/ops/metrics.h"
#include "server/model/chat.h"
#include "server/rules/population.h"
#include "server/rules/builder.h"
#include "server/store/store.h"

namespace server::model {

struct Config {
  Endpoint endpoint;
  std::chrono::milliseconds timeout{60000};     // per HTTP attempt
  int concurrency = 4;                          // calls under way at once
  double price_in = 0, price_out = 0;           // US dollars per million tokens
  std::chrono::milliseconds budget{115000};     // the whole step of one creation
  std::chrono::milliseconds backoff{500};       // before the one retry after a 5xx
  std::chrono::milliseconds max_retry_after{10000};  // longest Retry-After honoured
  // Where warnings go, one line each (never the key); empty: standard error.
  std::function<void(std::string_view)> log;
  // The SHA-256 of the prompt hash and of the reply cache's key. A call whose
  // digest fails is not made and falls back to the rules ("digest"), so that
  // no two calls can share a key.
  Digest digest = core::base::Sha256;
};

// Why a part of an analysis was built by the rules instead of the model, as
// /metrics names it: no call slot in time, the creation's time used up, no
// connection, the call timed out, a reply over 1 MiB, another transport
// failure, the key refused, 429, 5xx, another HTTP status, no usable reply
// after the retries, a reply that could not be read or repaired, the call
// not made because the one before failed, the call's digest not computed.
inline constexpr std::array<std::string_view, 14> kFallbackReasons = {
    "queue",        "deadline",     "connect",    "timeout",  "too_large",      "transport",       "key",
    "rate_limited", "server_error", "http_error", "no_reply", "unusable_reply", "previous_failed", "digest"};

struct Step {
  Config config;
  Store* cache = nullptr;  // the reply cache; none when null
  // Calls under way, at most config.concurrency.
  std::mutex mu;
  std::condition_variable freed;
  int running = 0;
  // What the step has done since it was made (see Counts).
  std::atomic<std::uint64_t> calls{0}, cached{0};
  std::array<std::atomic<std::uint64_t>, kFallbackReasons.size()> fallbacks{};
};

// The step's calls, cache hits and fallbacks by reason (every reason of
// kFallbackReasons, zero included), for /metrics.
ModelCounts Counts(const Step& step);

// A step with config over the reply cache of store (may be null).
std::unique_ptr<Step> NewStep(Config config, Store* store);

// The version of the prompt texts and reply schemas: "p-" and 16 hex digits
// of their SHA-256; it changes whenever any of them changes. Empty when the
// digest could not be computed (every call then falls back, "digest").
const std::string& PromptVersion();

// The analysis of a checked idea: the rule-based Build, then the two model
// calls carried over it, population and coverage for the model's ages, and
// Recompute at now. Safe from any thread; waits for a free call slot at most
// until the step's budget runs out.
core::analysis::Analysis Run(Step& step, std::string_view idea, std::string id, core::base::Time now,
                             const PopulationTable& table);

// The user message of prompt B: the idea and the hypothesis statement in one
// data block.
std::string AssessmentData(std::string_view idea, std::string_view statement);

}  // namespace server::model
