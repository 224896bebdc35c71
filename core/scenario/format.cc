// FormatInt: the engine's number format for people counts in texts.
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/scenario/scenario.h"

namespace core::scenario {

std::string FormatInt(double x) {
  // m = |x| rounded half away from zero. Not defined for values
  // that are not finite or do not fit int64: NaN gives 0, the rest saturates.
  double r = std::round(std::fabs(x));
  std::uint64_t m = 0;
  if (r >= 9223372036854775807.0) {
    m = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else if (r > 0) {
    m = static_cast<std::uint64_t>(r);
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);

  std::string out;
  out.reserve(static_cast<size_t>(n + n / 3 + 3));
  if (x < 0) out += "\u2212";
  for (int i = n - 1; i >= 0; --i) {
    out += digits[i];
    if (i > 0 && i % 3 == 0) out += ' ';
  }
  return out;
}

}  // namespace core::scenario
