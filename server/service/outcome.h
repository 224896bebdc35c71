// What a write of the workspace did, as the API and the pages answer it.
#pragma once

#include <cstdint>
#include <string>

#include "core/analysis/analysis.h"

namespace server {

// On success status 200 (204 for a removal), the new state's wire form, its
// record and its number; otherwise an HTTP status (400, 403, 404, 412, 429,
// 500, 503) and the Estonian detail for the problem body or the page.
struct Outcome {
  int status = 200;
  std::string detail;
  std::string document;
  core::analysis::Analysis analysis;
  std::int64_t version = 0;
  std::string change;  // the saved state's change text ("Vastus küsimusele q2")
  std::int64_t retry_after = 0;  // with 429: the seconds to wait
};

}  // namespace server
