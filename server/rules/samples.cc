/*
 * Reads the analysis documents built into the program and writes them into an empty store. Samples
 * parses each document in list order and stops at the first unreadable one; SeedIfEmpty counts the
 * store first and only then parses and writes the whole set through one PutAll call.
 */
#include "server/rules/samples.h"

#include "core/base/json.h"

namespace server {

namespace generated {
// Defined in the file that the build writes from server/samples/*.json.
extern const std::vector<std::string_view> kSampleDocuments;
}  // namespace generated

const std::vector<std::string_view>& SampleDocuments() { return generated::kSampleDocuments; }

core::base::Result<std::vector<core::analysis::Analysis>> Samples() {
  std::vector<core::analysis::Analysis> out;
  for (size_t i = 0; i < SampleDocuments().size(); ++i) {
    auto a = core::base::json::Read<core::analysis::Analysis>(SampleDocuments()[i]);
    // The message numbers documents from 1.
    if (!a.ok()) return core::base::Error{"näidisanalüüs " + std::to_string(i + 1) + ": " + a.error().message};
    out.push_back(std::move(*a));
  }
  return out;
}

core::base::Result<int> SeedIfEmpty(Store& store) {
  auto n = store.Count();
  if (!n.ok()) return n.error();
  if (*n > 0) return 0;
  auto all = Samples();
  if (!all.ok()) return all.error();
  auto put = store.PutAll(*all, "");
  if (!put.ok()) return put.error();
  return static_cast<int>(all->size());
}

}  // namespace server
