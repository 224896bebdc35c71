// Small helpers of the tests that write analyses into a store.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/analysis/analysis.h"
#include "core/base/time.h"
#include "server/store/store.h"

namespace server::fixtures {

// The instant s seconds after 1970-01-01T00:00:00Z.
inline core::base::Time At(std::int64_t s) { return core::base::FromUnix(s); }

// An analysis with only its ID, title and UpdatedAt (Unix seconds) set.
inline core::analysis::Analysis Named(std::string id, std::string title, std::int64_t updated) {
  core::analysis::Analysis a;
  a.ID = std::move(id);
  a.Title = std::move(title);
  a.UpdatedAt = At(updated);
  return a;
}

// A change that sets the title and is saved as "Pealkiri".
inline Change Rename(std::string title) {
  return [title](core::analysis::Analysis& a) {
    a.Title = title;
    Outcome o;
    o.change = "Pealkiri";
    return o;
  };
}

// A fresh, empty folder under the temporary folder, named after prefix, name
// and this process.
inline std::string TempDir(const std::string& prefix, const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace server::fixtures
