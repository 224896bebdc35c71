/*
 * Converts between Time values and RFC 3339 text, and reads the wall clock. ParseTime checks the
 * fixed-width date and time fields, then an optional fraction and a required zone, and turns the
 * local civil fields into Unix seconds with DaysFromCivil before subtracting the offset.
 * FormatTimeTo goes the other way: it adds the offset back, splits whole days with CivilFromDays
 * and writes digits two at a time into a stack buffer. FormatTime turns FormatTimeTo's zero length
 * into an error, so year limits apply to the time as written in its own offset.
 */
#include "core/base/time.h"

#include <chrono>
#include <cstring>

#include "core/base/digits.h"

namespace core::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of the year. Trace for 1970-01-01: y
  // is 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 before dividing makes the division floor for negative years, so yoe stays
  // within 0–399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil: it shifts to a March-based era, finds the year of era and the day of
// year, then maps back to January-based months, bumping the year for January and February.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  // Floors negative day counts to the right 400-year era, as in DaysFromCivil.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Ties the default unix_seconds of Time to the calendar code, so the zero time always formats as
// year 1.
static_assert(DaysFromCivil(1, 1, 1) * 86400 == kZeroUnixSeconds);

constexpr bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1–12; ParseTime checks the month range before calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[i]; false when any is not a digit.
bool Digits(std::string_view s, size_t i, size_t n, int& out) {
  // Bounds are checked first, so callers may probe past the end of short input without reading out
  // of range.
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The error quotes at most 64 bytes of the rejected text.
Error Bad(std::string_view text) {
  return Error{"vigane aeg „" + std::string(text.substr(0, 64)) + "“: oodati RFC 3339 kujul aega, näiteks 2026-03-01T12:00:00Z"};
}

}  // namespace

Time FromUnix(std::int64_t seconds, std::int32_t nanos) { return Time{seconds, nanos, 0}; }

Time Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floors rather than truncates, so for instants before the epoch the nanoseconds stay in
  // 0–999,999,999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return FromUnix(secs.count(), static_cast<std::int32_t>(nanos.count()));
}

Result<Time> ParseTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The four-digit year check fails on short input by itself; the size check then guards the
  // direct reads of s[4] through s[16].
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Bad(s);
  }
  // Day limits depend on the year's leap status: 29 February needs a leap year, so 1900 fails and
  // 2000 passes.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Bad(s);
  }
  size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 10^8 ns, each further one a tenth of that: ".0102" gives
    // 10,000,000 + 200,000 = 10,200,000.
    std::int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A tenth digit is rejected rather than dropped.
      if (i - start >= 9) return Bad(s);
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot with no digits after it is an error.
    if (i == start) return Bad(s);
  }
  std::int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The zone must be exactly ±hh:mm with hours up to 23 and minutes up to 59; "-00:00" is
    // accepted and stored as offset 0.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return Bad(s);
    }
    // Offset is seconds east of UTC: "+02:00" gives 7200, "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Bad(s);
  }
  // Trailing text of any kind, even one space, is rejected.
  if (i != s.size()) return Bad(s);
  std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Local time minus offset gives UTC: 12:00 at +02:00 becomes 10:00 UTC, while the offset is kept
  // for writing back.
  return Time{local - offset, nanos, offset};
}

size_t FormatTimeTo(char* out, const Time& t) {
  std::int64_t local = t.unix_seconds + t.offset_seconds;
  // Floor division for negative times: local -1 gives days -1 and secs 86399, so the time of day
  // stays within 0–86399.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  Civil c = CivilFromDays(days);
  // Years are judged after the offset is added, so an instant past 9999 in UTC can still be
  // written in a negative offset.
  if (c.year < 0 || c.year > 9999 || t.nanos < 0 || t.nanos > 999999999) return 0;
  // Formatted by hand, two digits at a time: this runs for every time of every document written.
  char buf[40] = "0000-00-00T00:00:00";
  auto put2 = [&](int at, unsigned v) { detail::PutTwoDigits(buf + at, v); };
  const auto year = static_cast<unsigned>(c.year);
  const auto sec = static_cast<unsigned>(secs);
  put2(0, year / 100);
  put2(2, year % 100);
  put2(5, c.month);
  put2(8, c.day);
  put2(11, sec / 3600);
  put2(14, sec / 60 % 60);
  put2(17, sec % 60);
  int n = 19;
  if (t.nanos != 0) {
    buf[n++] = '.';
    auto ns = static_cast<unsigned>(t.nanos);
    // The ninth fraction digit is written alone; the loop then fills the other eight as pairs from
    // the right. Example: 120,000,000 writes "120000000", and trimming zeros leaves ".12".
    buf[n + 8] = static_cast<char>('0' + ns % 10);
    ns /= 10;
    for (int i = n + 6; i >= n; i -= 2, ns /= 100) put2(i, ns % 100);
    n += 9;
    while (buf[n - 1] == '0') --n;  // only the fraction digits that are needed
  }
  if (t.offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    int off = t.offset_seconds;
    buf[n++] = off < 0 ? '-' : '+';
    const auto a = static_cast<unsigned>(off < 0 ? -off : off);
    // The hour field is kept to two digits; ParseTime yields offsets of at most 23:59.
    put2(n, a / 3600 % 100);
    buf[n + 2] = ':';
    put2(n + 3, a / 60 % 60);
    n += 5;
  }
  // Writes exactly n bytes and no terminator; n is at most kMaxTimeText.
  std::memcpy(out, buf, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Result<std::string> FormatTime(const Time& t) {
  // Sized by kMaxTimeText, the room FormatTimeTo needs.
  char buf[kMaxTimeText];
  size_t n = FormatTimeTo(buf, t);
  if (n == 0) return Error{std::string(kYearOutOfRange)};
  return std::string(buf, n);
}

}  // namespace core::base
