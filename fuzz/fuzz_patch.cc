// libFuzzer target for the workspace's edits: the input is read as the body
// of a PATCH request and, when it reads, applied to a sample analysis. A
// refused edit leaves the analysis as it was and says why; an applied one
// leaves every assumption it names within its bounds, with a half-width of
// at least 0, and a horizon of 1 to 15.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/analysis/analysis.h"
#include "server/rules/samples.h"
#include "server/service/workspace.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_patch: %s\n", what);
    std::abort();
  }
}

bool within(const core::scenario::Assumption& x) { return x.Value >= x.Min && x.Value <= x.Max && x.Half >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::analysis::Analysis sample = server::Samples().value().front();
  auto patch = server::ParsePatch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!patch.ok()) {
    check(!patch.error().message.empty(), "a refusal without a reason");
    return 0;
  }
  core::analysis::Analysis a = sample;
  auto change = server::ApplyPatch(a, *patch, core::base::FromUnix(1777593600));
  if (!change.ok()) {
    check(!change.error().message.empty(), "a refusal without a reason");
    check(a == sample, "a refused edit that changed the analysis");
    return 0;
  }
  check(change->empty() == (a == sample), "a change text that does not match what changed");
  check(a.Horizon >= 1 && a.Horizon <= 15, "a horizon out of bounds");
  if (patch->Prevalence.Value || patch->Prevalence.Half) check(within(a.Prevalence), "a prevalence out of bounds");
  if (patch->Trend.Value || patch->Trend.Half) check(within(a.Trend), "a trend out of bounds");
  for (const auto& [id, e] : patch->Scenarios) {
    const core::scenario::Scenario* sc = core::analysis::Scenario(a, id);
    check(sc != nullptr, "an edited scenario that is not there");
    if (e.Effect.Value || e.Effect.Half) check(within(sc->Effect), "an effect out of bounds");
    if (e.Compliance.Value || e.Compliance.Half) check(within(sc->Compliance), "a compliance out of bounds");
  }
  return 0;
}
