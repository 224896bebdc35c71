// libFuzzer target for the population-table reader: any bytes give a table or
// an error with a message; a table has at least one year, every year has a
// value for every age, and summing any valid age range gives one point per year.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/rules/population.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_population_csv: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = server::ParsePopulationCSV(text, "sisend.csv");
  if (!table.ok()) {
    check(!table.error().message.empty(), "an error without a message");
    return 0;
  }
  check(!table->years.empty(), "a table without years");
  for (const auto& [year, byAge] : table->years) {
    check(year >= 1900 && year <= 2100, "a year outside 1900–2100");
    check(byAge.size() == server::kMaxAge + 1, "a year without every age");
  }
  auto sum = table->Sum({0, 99});
  check(sum.Points.size() == table->years.size(), "a sum without one point per year");
  return 0;
}
