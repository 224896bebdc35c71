// The sample analyses that the service offers in an empty database: three
// complete Estonian analyses (Seeded), built into the program from the
// documents under server/samples/.
#pragma once

#include <string_view>
#include <vector>

#include "core/analysis/analysis.h"
#include "core/base/result.h"
#include "server/store/store.h"

namespace server {

// The sample documents in their wire form, in the order they are listed.
const std::vector<std::string_view>& SampleDocuments();

// The sample documents read as analyses; an error names a document that
// cannot be read (a build fault).
[[nodiscard]] core::base::Result<std::vector<core::analysis::Analysis>> Samples();

// Writes the samples into store in one transaction when it holds no
// analysis; returns how many were written (0 when it held some).
[[nodiscard]] core::base::Result<int> SeedIfEmpty(Store& store);

}  // namespace server
