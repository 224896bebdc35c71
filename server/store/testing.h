// Small helpers of the tests that write analyses into a store.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/analysis/analysis.h"
#include "core/base/time.h"
#include "core/hypothesis/hypothesis.h"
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
  return [title](core::analysis::Analysis& a) -> core::base::Result<std::string> {
    a.Title = title;
    return std::string("Pealkiri");
  };
}

// An analysis of about `bytes` bytes of wire form: its idea and its problem
// field hold words drawn from a small vocabulary in a fixed pseudo-random
// order, as texts of a ministry read, not one letter repeated.
inline core::analysis::Analysis Sizable(std::string id, size_t bytes) {
  static const char* kWords[] = {"noored", "tarbivad", "energiajooke", "liiga", "palju", "keeld", "müük",
                                 "alla", "aastastele", "vähendab", "tervis", "uuring", "kool", "kaupmees",
                                 "järelevalve", "trahv", "mõju", "osapool", "risk", "hinnang", "andmed",
                                 "statistika", "eelnõu", "seadus", "ministeerium", "perearst", "uni", "süda"};
  core::analysis::Analysis a = Named(std::move(id), "Suur analüüs", 1);
  std::uint32_t x = 12345;
  auto words = [&](size_t n) {
    std::string out;
    while (out.size() < n) {
      x = x * 1664525u + 1013904223u;
      out += kWords[(x >> 8) % std::size(kWords)];
      out += (x >> 20) % 9 == 0 ? ". " : " ";
    }
    return out;
  };
  a.Idea = words(bytes / 2);
  core::hypothesis::Set(a.Hypothesis, core::hypothesis::FieldKey("problem"), words(bytes / 2), "KASUTAJA");
  return a;
}

// A change that joins answer i to the problem field, saved as "Vastus i".
inline Change Answer(int i) {
  return [i](core::analysis::Analysis& a) -> core::base::Result<std::string> {
    const core::hypothesis::FieldKey k("problem");
    core::hypothesis::Set(a.Hypothesis, k, core::hypothesis::Get(a.Hypothesis, k) + " vastus " + std::to_string(i),
                          "KASUTAJA");
    a.UpdatedAt = At(1000 + i);
    return "Vastus " + std::to_string(i);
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
