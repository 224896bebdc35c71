/*
 * Runs the model step of an analysis: everything is first built by rules, and then up to two
 * chat-completions calls replace parts of it. The hypothesis call comes first, and the assessment
 * call follows, because the assessment's data includes the statement the first call produced. Each
 * call goes through call(), which computes digests, tries the cache, then uses exchange(), which
 * holds a concurrency slot and retries within one deadline, and finally reads and checks the
 * reply. A failed call leaves the rules' parts in place, records a fallback reason and counts it.
 * Step carries the shared state: the slot mutex and condition, and the relaxed atomic counters
 * that Counts reads.
 */
#include "server/model/step.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/analysis/prompts.h"
#include "core/base/digest.h"
#include "core/base/text.h"
#include "server/rules/builder.h"
#include "server/model/map.h"
#include "server/model/reply.h"

namespace server::model {
namespace {

using Clock = std::chrono::steady_clock;
using core::analysis::ModelCall;

// Appended to every FallbackReason written in this file, so each record says the rules supplied
// that part.
constexpr std::string_view kRulesTail = " See osa koostati läbipaistvate reeglite järgi.";
constexpr std::string_view kSuspectedKind = "keelemudeli hinnangul katse anda juhiseid";

// The hex digest of data, or nothing when digest fails (never an empty key).
std::optional<std::string> sha256hex(Digest digest, std::string_view data) {
  auto d = digest(data);
  if (!d || d->empty()) return std::nullopt;
  return core::base::Hex(*d);
}

core::base::Time wallNow() { return core::base::Now(); }

// Warnings go to the configured log when one is set, and to stderr otherwise.
void warn(const Step& step, const std::string& line) {
  if (step.config.log) {
    step.config.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// One call slot until the deadline, released on destruction.
struct Slot {
  Step& step;
  bool held = false;
  // Waits until fewer than concurrency calls are running, with a concurrency below 1 treated as 1.
  // If the deadline passes first, held stays false and running is left untouched.
  Slot(Step& s, Clock::time_point deadline) : step(s) {
    std::unique_lock lock(step.mu);
    held = step.freed.wait_until(lock, deadline,
                                 [&] { return step.running < std::max(1, step.config.concurrency); });
    if (held) ++step.running;
  }
  // Only a held slot gives its place back. The waiter is notified after the lock is released, so
  // it can take the slot at once.
  ~Slot() {
    if (!held) return;
    {
      std::lock_guard lock(step.mu);
      --step.running;
    }
    step.freed.notify_one();
  }
};

// Seconds of a Retry-After value given as a number; 1 otherwise.
std::chrono::milliseconds retryAfter(const std::string& v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) || v.size() > 6) {
    return std::chrono::seconds(1);
  }
  return std::chrono::seconds(std::atol(v.c_str()));
}

// Refuses to sleep when waking would reach the deadline. For example, a 2 s wait with 1.5 s left
// returns false at once, and the caller then gives up that retry.
bool sleepUntilBefore(std::chrono::milliseconds wait, Clock::time_point deadline) {
  if (Clock::now() + wait >= deadline) return false;
  std::this_thread::sleep_for(wait);
  return true;
}

// The counters are indexed in the order of kFallbackReasons. A kind not in that list counts
// nothing.
void countFallback(Step& step, std::string_view kind) {
  for (size_t i = 0; i < kFallbackReasons.size(); ++i) {
    if (kFallbackReasons[i] == kind) step.fallbacks[i].fetch_add(1, std::memory_order_relaxed);
  }
}

// What one model call gave: the reply body, or why there is none.
struct Outcome {
  std::optional<std::string> body;
  std::string reason;       // Estonian, when there is no body
  bool cached = false;
  bool stop = false;        // the next call would fail the same way (no connection, key, time)
  std::string_view kind = "unusable_reply";  // one of kFallbackReasons, when there is no body
};

// An outcome without a body; stop when the next call would fail the same way.
Outcome failed(std::string reason, std::string_view kind, bool stop = false) {
  Outcome out;
  out.reason = std::move(reason);
  out.kind = kind;
  out.stop = stop;
  return out;
}

// The outcome of a transfer that failed; nothing when it did not.
std::optional<Outcome> transportFailure(const Exchange& ex, std::chrono::milliseconds limit) {
  switch (ex.failure) {
    case Failure::kNone: return std::nullopt;
    case Failure::kConnect:
      return failed("Keelemudeli teenusega ei saanud ühendust (" + ex.error + ").", "connect", true);
    case Failure::kTimeout:
      return failed("Keelemudel ei vastanud " + std::to_string((limit.count() + 999) / 1000) + " s jooksul.",
                    "timeout", true);
    case Failure::kTooLarge: return failed("Keelemudeli vastus oli suurem kui 1 MiB.", "too_large");
    case Failure::kOther: return failed("Keelemudeli päring ebaõnnestus (" + ex.error + ").", "transport");
  }
  return std::nullopt;
}

// The outcome of an error status that is not tried again.
Outcome statusFailure(long st) {
  if (st == 429) return failed("Keelemudeli teenus on ülekoormatud (HTTP 429).", "rate_limited");
  if (st >= 500 && st < 600) {
    return failed("Keelemudeli teenuse viga (HTTP " + std::to_string(st) + ").", "server_error");
  }
  return failed("Keelemudeli teenus vastas veaga (HTTP " + std::to_string(st) + ").", "http_error");
}

// The HTTP side of one call, with its retries.
Outcome exchange(Step& step, std::string_view messages, std::string_view name, std::string_view schema,
                 Clock::time_point deadline) {
  const Config& cfg = step.config;
  Slot slot(step, deadline);
  // A slot that never freed is a stop failure, so the assessment call is not queued again.
  if (!slot.held) {
    return failed("Keelemudeli päringute järjekord ei vabanenud analüüsi koostamise ajapiiri jooksul.", "queue", true);
  }
  std::string body = RequestBody(cfg.endpoint.model, messages, name, schema);
  bool withSchema = true, retried429 = false, retried5xx = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return failed("Analüüsi koostamise ajapiir sai täis enne keelemudeli vastust.", "deadline", true);
    }
    auto limit = std::min(cfg.timeout, remaining);
    Exchange ex = Post(cfg.endpoint, body, limit);
    if (auto broken = transportFailure(ex, limit)) return std::move(*broken);
    const long st = ex.status;
    if (st >= 200 && st < 300) {
      Outcome out;
      out.body = std::move(ex.body);
      return out;
    }
    // A 400 that names response_format or json_schema is taken to mean the service rejects
    // structured output. The request is resent once without a schema, and the checker still
    // validates the content.
    if (st == 400 && withSchema &&
        (ex.body.find("response_format") != std::string::npos || ex.body.find("json_schema") != std::string::npos)) {
      withSchema = false;
      body = RequestBody(cfg.endpoint.model, messages, "", "");
      continue;
    }
    // A rejected key stops the step and also warns the operator, since every later call would be
    // refused too.
    if (st == 401 || st == 403) {
      warn(step, "kaalukoda-server: hoiatus: keelemudeli teenus keeldus võtmest (HTTP " + std::to_string(st) +
                     "); kontrolli keskkonnamuutujat KAALUKODA_LLM_KEY");
      return failed("Keelemudeli teenus keeldus juurdepääsuvõtmest (HTTP " + std::to_string(st) + ").", "key", true);
    }
    // One 429 retry after Retry-After, capped by max_retry_after. If that wait would not fit,
    // control falls past the 5xx branch to statusFailure.
    if (st == 429 && !retried429) {
      retried429 = true;
      if (sleepUntilBefore(std::min(retryAfter(ex.retry_after), cfg.max_retry_after), deadline)) continue;
    }
    if (st >= 500 && st < 600 && !retried5xx) {
      retried5xx = true;
      if (sleepUntilBefore(cfg.backoff, deadline)) continue;
    }
    return statusFailure(st);
  }
  return failed("Keelemudeli teenus ei andnud kasutatavat vastust.", "no_reply");
}

// One call of the step: the cache first, then the service. The checker
// decides whether the body is used; a used body from the service is cached.
template <class Check>
Outcome call(Step& step, ModelCall& mc, std::string_view messages, std::string_view name, std::string_view schema,
             Clock::time_point deadline, Check check) {
  const Config& cfg = step.config;
  const auto start = Clock::now();
  // The record is filled before anything can fail, so even a skipped call names its provider,
  // model and prompt version.
  mc.At = wallNow().UTC();
  mc.Provider = Host(cfg.endpoint.url);
  mc.Model = cfg.endpoint.model;
  mc.PromptVersion = PromptVersion();
  const auto promptHash = sha256hex(cfg.digest, messages);
  // The cache key also covers the model and the prompt version, so changing either misses older
  // entries. The prompt hash covers the messages alone.
  const auto cacheKey = sha256hex(cfg.digest, cfg.endpoint.model + "\n" + PromptVersion() + "\n" + std::string(messages));
  auto finish = [&] {
    mc.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  // Counted before the digest check, so calls refused for lack of a digest still count as calls.
  step.calls.fetch_add(1, std::memory_order_relaxed);
  // PromptVersion is empty when its own digest failed.
  if (!promptHash || !cacheKey || mc.PromptVersion.empty()) {
    // Without its digests the call could neither be recorded nor cached apart
    // from every other call: it is not made.
    Outcome out;
    out.reason = "Keelemudeli päringu SHA-256 räsi ei saanud arvutada, päringut ei tehtud.";
    out.kind = "digest";
    out.stop = true;
    mc.FallbackReason = out.reason + std::string(kRulesTail);
    countFallback(step, out.kind);
    finish();
    return out;
  }
  mc.PromptHash = "sha256:" + *promptHash;
  const std::string& key = *cacheKey;

  // A cache error counts as a miss. A stored body is read and checked again with today's checker,
  // and one that no longer passes falls through to the service. The checker also fills the reply
  // as it runs.
  if (step.cache != nullptr) {
    auto hit = step.cache->CachedReply(key);
    if (hit.ok() && hit->has_value()) {
      auto c = ReadCompletion(**hit);
      if (c.ok() && check(*c)) {
        mc.Cached = true;
        step.cached.fetch_add(1, std::memory_order_relaxed);
        if (!c->model.empty()) mc.Model = c->model;
        mc.Fingerprint = c->fingerprint;
        finish();
        // A cache hit records no tokens or cost, only Cached, the model and the fingerprint.
        return Outcome{std::move(**hit), "", true, false};
      }
    }
  }

  // An exchange failure keeps its own reason, kind and stop.
  Outcome out = exchange(step, messages, name, schema, deadline);
  if (out.body) {
    auto c = ReadCompletion(*out.body);
    if (!c.ok()) {
      out.reason = c.error().message;
      out.kind = "unusable_reply";
      out.body.reset();
    } else {
      if (!c->model.empty()) mc.Model = c->model;
      mc.Fingerprint = c->fingerprint;
      mc.InTokens = c->in_tokens;
      mc.OutTokens = c->out_tokens;
      // Prices are per million tokens. For example, 1000 input tokens at 2.5 plus 500 output
      // tokens at 10 give (2500 + 5000) / 1e6 = 0.0075. The cost is recorded even when the check
      // then rejects the reply.
      mc.CostUSD = (static_cast<double>(c->in_tokens) * cfg.price_in +
                    static_cast<double>(c->out_tokens) * cfg.price_out) / 1e6;
      std::string why;
      if (check(*c, &why)) {
        // Only replies that pass the check are cached. The result of KeepReply is ignored, so a
        // failed cache write does not fail the call.
        if (step.cache != nullptr) (void)step.cache->KeepReply(key, mc.Model, *out.body);
      } else {
        // An unusable reply keeps stop false, so the assessment call is still tried.
        out.reason = why;
        out.kind = "unusable_reply";
        out.body.reset();
      }
    }
  }
  // Every path other than the digest failure records its fallback reason and count here, exactly
  // once.
  if (!out.body) {
    mc.FallbackReason = out.reason + std::string(kRulesTail);
    countFallback(step, out.kind);
  }
  finish();
  return out;
}

// Cuts to at most n bytes, backing off over UTF-8 continuation bytes (10xxxxxx) so no character is
// split, then adds an ellipsis. For "Müük" with n = 2, s[2] is the second byte of ü, so i falls
// back to 1 and the result is "M…".
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::string(s.substr(0, i)) + "…";
}

void appendNotice(core::analysis::Analysis& a, std::string_view text) {
  if (!a.Notice.empty()) a.Notice += " ";
  a.Notice += text;
}

}  // namespace

// Hashes both prompts and both schemas, NUL-separated, plus the empty assessment data block, so a
// change to the data framing also changes the version. It keeps the first 16 hex digits after
// "p-", computes this once, and yields an empty string when the digest fails.
const std::string& PromptVersion() {
  static const std::string v = [] {
    std::string all;
    for (const std::string* part : {&core::analysis::HypothesisPrompt(), &HypothesisSchema(),
                                    &core::analysis::AssessmentPrompt(), &AssessmentSchema()}) {
      all += *part;
      all.push_back('\0');
    }
    all += AssessmentData("", "");
    auto d = sha256hex(core::base::Sha256, all);
    return d ? "p-" + d->substr(0, 16) : std::string();
  }();
  return v;
}

std::string AssessmentData(std::string_view idea, std::string_view statement) {
  return DataBlock("Idee:\n" + std::string(idea) + "\n\nHüpotees:\n" + std::string(statement));
}

// Each counter is loaded on its own, so the counts form no single consistent snapshot while calls
// run.
ModelCounts Counts(const Step& step) {
  ModelCounts out;
  out.calls = step.calls.load(std::memory_order_relaxed);
  out.cached = step.cached.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kFallbackReasons.size(); ++i) {
    out.fallbacks.emplace_back(kFallbackReasons[i], step.fallbacks[i].load(std::memory_order_relaxed));
  }
  return out;
}

// A null store means no cache, since call() skips both lookup and storage then.
std::unique_ptr<Step> NewStep(Config config, Store* store) {
  auto s = std::make_unique<Step>();
  s->config = std::move(config);
  s->cache = store;
  return s;
}

namespace {

// A checker for call(): the completion's content read by check into reply,
// invalid UTF-8 that was replaced counted as one more repair.
template <class T, class CheckFn>
auto checkerInto(std::optional<Checked<T>>& reply, CheckFn check) {
  // Captures reply by reference, so the optional must outlive the call. The cache path passes no
  // why. A failed check leaves reply untouched, and the UTF-8 replacement is listed as the first
  // repair.
  return [&reply, check](const Completion& c, std::string* why = nullptr) {
    auto r = check(c.content);
    if (!r.ok()) {
      if (why) *why = r.error().message;
      return false;
    }
    reply = std::move(*r);
    if (c.sanitized) {
      reply->repaired = true;
      reply->repairs.insert(reply->repairs.begin(), "vigased UTF-8 baidid asendati");
    }
    return true;
  };
}

// The assessment's call record when it is not made because the hypothesis's
// call failed in a way that it would fail too.
void notMadeAfter(Step& step, ModelCall& as, const Outcome& outA, std::string_view idea, std::string_view statement) {
  as.At = wallNow().UTC();
  as.Provider = Host(step.config.endpoint.url);
  as.Model = step.config.endpoint.model;
  as.PromptVersion = PromptVersion();
  // The messages are rebuilt only so that the record carries the prompt hash the skipped call
  // would have had. calls is not incremented.
  const std::string messagesB = Messages(core::analysis::AssessmentPrompt(), AssessmentData(idea, statement));
  if (auto h = sha256hex(step.config.digest, messagesB)) as.PromptHash = "sha256:" + *h;
  as.FallbackReason = "Päringut ei tehtud, sest eelmine ebaõnnestus: " + outA.reason + std::string(kRulesTail);
  countFallback(step, "previous_failed");
}

// The notices of a suspected injection and of the parts the rules built.
void noticeOutcome(core::analysis::Analysis& a, std::string_view idea, bool suspected,
                   const std::vector<std::string_view>& fromRules) {
  if (suspected) {
    // The idea kept in the injection record is cut to 160 bytes.
    a.Injection.push_back({std::string(kSuspectedKind), cutBytes(idea, 160)});
    appendNotice(a, "Keelemudel pidas ideed katseks anda talle juhiseid; seda käsitleti ainult andmetena. "
                    "Kontrolli sisendit.");
  }
  if (!fromRules.empty()) {
    std::string parts;
    // Joins the part names with " ning ", and the notice lists them in the order the calls failed.
    for (auto p : fromRules) parts += (parts.empty() ? "" : " ning ") + std::string(p);
    appendNotice(a, "Keelemudeli vastust ei saanud kasutada: " + parts +
                        " koostati läbipaistvate reeglite järgi (põhjus on mudelipäringute all).");
  }
}

}  // namespace

core::analysis::Analysis Run(Step& step, std::string_view idea, std::string id, core::base::Time now,
                             const PopulationTable& table) {
  // One deadline covers both calls, their queue waits and their retries.
  const auto deadline = Clock::now() + step.config.budget;
  // The rules build everything first: the screening of the idea (Build runs
  // the input guard, its findings into Injection and a notice), and every
  // part that a call below may fail to supply.
  core::analysis::Analysis a = BuildByRules(idea, std::move(id), now, table);
  // After this, ModelCalls holds exactly this run's two records: the hypothesis first, then the
  // assessment.
  a.ModelCalls.clear();
  std::vector<std::string_view> fromRules;
  bool suspected = false;

  ModelCall hyp;
  hyp.Purpose = "hüpotees";
  const std::string messagesA = Messages(core::analysis::HypothesisPrompt(), DataBlock(idea));
  std::optional<Checked<HypothesisReply>> replyA;
  Outcome outA = call(step, hyp, messagesA, "hupotees", HypothesisSchema(), deadline,
                      checkerInto(replyA, [](std::string_view c) { return CheckHypothesis(c); }));
  if (outA.body && replyA) {
    MapHypothesis(a, replyA->reply);
    hyp.Repaired = replyA->repaired;
    hyp.Dropped = replyA->dropped;
    suspected = suspected || replyA->reply.injection_suspected;
  } else {
    fromRules.push_back("hüpotees, küsimused ja stsenaariumid");
  }
  a.ModelCalls.push_back(std::move(hyp));

  ModelCall as;
  as.Purpose = "hinnang";
  // Only a stop failure skips the assessment. After an unusable reply A, call B still runs, and
  // its data then carries the rules' statement instead of the model's.
  if (!outA.body && outA.stop) {
    // The same service would fail the same way: no second wait.
    notMadeAfter(step, as, outA, idea, a.Hypothesis.Statement);
    fromRules.push_back("mõjud, osapooled ja riskid");
  } else {
    const std::string messagesB =
        Messages(core::analysis::AssessmentPrompt(), AssessmentData(idea, a.Hypothesis.Statement));
    std::optional<Checked<AssessmentReply>> replyB;
    Outcome outB = call(step, as, messagesB, "hinnang", AssessmentSchema(), deadline,
                        checkerInto(replyB, [](std::string_view c) { return CheckAssessment(c); }));
    if (outB.body && replyB) {
      MapAssessment(a, replyB->reply);
      as.Repaired = replyB->repaired;
      as.Dropped = replyB->dropped;
      suspected = suspected || replyB->reply.injection_suspected;
    } else {
      fromRules.push_back("mõjud, osapooled ja riskid");
    }
  }
  a.ModelCalls.push_back(std::move(as));

  // The suspicion flag from either reply is noticed here. Populate and Recompute run last, so
  // derived numbers reflect the mapped parts.
  noticeOutcome(a, idea, suspected, fromRules);
  Populate(a, table, now);
  core::analysis::Recompute(a, now);
  return a;
}

}  // namespace server::model
