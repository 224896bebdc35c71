// The typical analysis of tests/data, read once for the benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/analysis/analysis.h"
#include "core/base/json.h"

namespace bench {

// tests/data/typical_analysis.json as a record; the program stops with a
// message when the file cannot be read or has no projection.
inline const core::analysis::Analysis& TypicalAnalysis() {
  static const core::analysis::Analysis a = [] {
    const std::string path = std::string(KAALUKODA_SOURCE_DIR) + "/tests/data/typical_analysis.json";
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto r = core::base::json::Read<core::analysis::Analysis>(ss.str());
    if (!r.ok() || !r->Result) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), r.ok() ? "ei ole tulemust" : r.error().message.c_str());
      std::exit(1);
    }
    return *r;
  }();
  return a;
}

}  // namespace bench
