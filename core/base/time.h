// Time: an instant to the nanosecond with its own zone offset, as RFC 3339 carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace core::base {

// Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
inline constexpr std::int64_t kZeroUnixSeconds = -62135596800;

// An instant (seconds and nanoseconds since the Unix epoch, UTC) together with
// the zone offset it was expressed in. The zero value is 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;           // 0 … 999,999,999
  std::int32_t offset_seconds = 0;  // east of UTC

  // True for the zero time 0001-01-01T00:00:00Z (in any offset).
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The same instant expressed in UTC.
  Time UTC() const { return Time{unix_seconds, nanos, 0}; }
  // True when both name the same instant, whatever their offsets.
  bool SameInstant(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }

  // Equal instant and equal offset.
  friend bool operator==(const Time&, const Time&) = default;
};

// Builds a UTC time from Unix seconds and nanoseconds.
Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);

// The system's wall clock now, in UTC, to the nanosecond: the one clock every
// package reads the time of day from.
Time Now();

// Reads an RFC 3339 date-time ("2026-03-01T12:00:00.5+02:00"). Years 0000–9999;
// fraction of 1–9 digits; "Z" or ±hh:mm. Anything else is an error.
[[nodiscard]] Result<Time> ParseTime(std::string_view text);

// Writes RFC 3339 with the time's own offset ("Z" for zero) and only the
// fraction digits that are needed. Years outside 0000–9999 cannot be written.
[[nodiscard]] Result<std::string> FormatTime(const Time& t);

// Why a time cannot be written.
inline constexpr std::string_view kYearOutOfRange = "aega ei saa kirjutada: aasta on väljaspool vahemikku 0000–9999";

// The longest RFC 3339 form FormatTimeTo writes ("9999-12-31T23:59:59.999999999+23:59").
inline constexpr size_t kMaxTimeText = 35;

// Writes the RFC 3339 form into buf (room for kMaxTimeText bytes) and returns
// its length; 0 (buf unspecified) when the year is outside 0000–9999.
size_t FormatTimeTo(char* buf, const Time& t);

}  // namespace core::base
