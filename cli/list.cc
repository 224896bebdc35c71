/*
 * Builds the service client and the request context from the environment and the options, and
 * lists the analyses, writing an empty array when there are none.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "client/client.h"
#include "core/base/json.h"
#include "kaalukoda/settings.h"

namespace cli {

client::Client ServiceClient() {
  const char* url = std::getenv("VELKARO_API_URL");
  // An unset or empty VELKARO_API_URL falls back to the default address. Every trailing slash is
  // stripped, a doubled one included, because paths such as /v1/analyses are appended as they
  // stand.
  std::string base = url != nullptr && *url != '\0' ? url : std::string(kaalukoda::kDefaultAPIURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const char* token = std::getenv("VELKARO_API_TOKEN");
  return client::NewClient(std::move(base), token != nullptr ? token : "");
}

core::base::Result<client::Context> RequestContext(const Args& args, std::chrono::seconds fallback) {
  if (!args.Has("--timeout")) return client::WithTimeout(fallback);
  const std::string text = args.Get("--timeout");
  char* end = nullptr;
  double seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // end must reach the terminating NUL, so text such as "5s" is refused. Fractions such as "0.5"
  // and exponents such as "1e3" pass. NaN, infinity, zero, negatives and anything above 1e6
  // seconds do not.
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
    return core::base::Error{"--timeout väärtus „" + text + "“ ei ole positiivne sekundite arv"};
  }
  return client::WithTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

int FailWith(const client::Failure& err) { return Fail(client::ErrorText(err)); }

int RunList(const Args& args) {
  auto ctx = RequestContext(args, std::chrono::seconds(20));
  if (!ctx.ok()) return UsageError(ctx.error().message);
  auto got = ServiceClient().List(*ctx, args.Get("--owner"));
  if (got.error) return FailWith(got.error);
  // The wire form writes a list without entries as null; the command writes an empty array.
  if (got.value.empty()) return Emit("[]");
  auto out = core::base::json::Write(got.value);
  if (!out.ok()) return Fail("loendit ei saa kirjutada: " + out.error().message);
  return Emit(*out);
}

}  // namespace cli
