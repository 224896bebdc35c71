// Decimal digits two at a time, for the writers of numbers and times.
#pragma once

#include <cstring>

namespace core::base::detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the two digits of v (0–99, with a leading zero) at at.
inline void PutTwoDigits(char* at, unsigned v) { std::memcpy(at, kDigitPairs + 2 * v, 2); }

}  // namespace core::base::detail
