/*
 * Tests for Time: the wall clock, the zero value, round trips between RFC 3339 text and Time,
 * instant versus offset equality, rejected inputs, and times that cannot be written.
 * ParseAndFormat checks each parsed field against precomputed Unix seconds, then checks the
 * written form, which normalises lower-case letters, zero offsets and trailing fraction zeros.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace core::base {
namespace {

TEST(Time, NowIsTheWallClockInUTC) {
  // Now is bracketed by two whole-second readings of the same clock; since it floors to seconds,
  // its seconds must lie between them.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  const Time t = Now();
  const std::int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(t.unix_seconds, before);
  EXPECT_LE(t.unix_seconds, after);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_EQ(t.offset_seconds, 0);
}

// A default Time is year 1 in UTC, not the epoch, and IsZero ignores the offset the instant is
// expressed in.
TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  auto s = FormatTime(zero);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "0001-01-01T00:00:00Z");
  auto back = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, zero);
  // The same instant in another offset is still the zero instant.
  auto shifted = ParseTime("0001-01-01T02:00:00+02:00");
  ASSERT_TRUE(shifted.ok());
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_FALSE(FromUnix(0).IsZero());
}

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* in;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
    const char* out;  // as written back
  };
  // Offsets shift Unix seconds against local time: the +02:00 case is the Z case's 1772366400
  // minus 7200, and the -05:30 case adds 19800.
  Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-03-01T12:00:00Z", 1772366400, 0, 0, "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+02:00", 1772359200, 0, 7200, "2026-03-01T12:00:00+02:00"},
      {"2026-03-01T12:00:00-05:30", 1772386200, 0, -19800, "2026-03-01T12:00:00-05:30"},
      {"2026-03-01T12:00:00.5+02:00", 1772359200, 500000000, 7200, "2026-03-01T12:00:00.5+02:00"},
      {"2026-03-01T12:00:00.120Z", 1772366400, 120000000, 0, "2026-03-01T12:00:00.12Z"},
      {"2026-03-01T12:00:00.000000001Z", 1772366400, 1, 0, "2026-03-01T12:00:00.000000001Z"},
      {"2026-03-01T12:00:00.000000000Z", 1772366400, 0, 0, "2026-03-01T12:00:00Z"},
      {"2026-03-01t12:00:00z", 1772366400, 0, 0, "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+00:00", 1772366400, 0, 0, "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00-00:00", 1772366400, 0, 0, "2026-03-01T12:00:00Z"},
      {"2024-02-29T23:59:59+23:59", 1709164859, 0, 86340,
       "2024-02-29T23:59:59+23:59"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      // Written in its own offset, the year stays within 0000–9999 although the UTC instant does not.
      {"9999-12-31T23:00:00-05:00", 253402315200, 0, -18000, "9999-12-31T23:00:00-05:00"},
      {"0000-01-01T00:30:00+01:00", -62167221000, 0, 3600, "0000-01-01T00:30:00+01:00"},
      {"2026-03-01T12:00:00.123456789Z", 1772366400, 123456789, 0, "2026-03-01T12:00:00.123456789Z"},
      {"2026-03-01T12:00:00.0102Z", 1772366400, 10200000, 0, "2026-03-01T12:00:00.0102Z"},
      // The longest form there is: kMaxTimeText bytes.
      {"9999-12-31T23:59:59.999999999+23:59", 253402214459, 999999999, 86340, "9999-12-31T23:59:59.999999999+23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
    auto s = FormatTime(*t);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.out);
    // Every written form must fit the buffer size FormatTimeTo's callers allocate.
    EXPECT_LE(s->size(), kMaxTimeText);
  }
}

// operator== compares offsets too, so two spellings of one instant are unequal until both are
// converted with UTC().
TEST(Time, OffsetKeptInstantCompared) {
  auto a = ParseTime("2026-06-01T12:00:00+03:00");
  auto b = ParseTime("2026-06-01T09:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->SameInstant(*b));
  EXPECT_FALSE(*a == *b);  // same instant, different offsets
  EXPECT_EQ(a->UTC(), *b);
  EXPECT_EQ(*FormatTime(a->UTC()), "2026-06-01T09:00:00Z");
}

// Each input breaks one rule of the fixed form: a missing or extra field, a wrong separator, an
// impossible date or time, a bad fraction or a malformed zone.
TEST(Time, Rejected) {
  const char* cases[] = {
      "",
      "2026-03-01",
      "2026-03-01T12:00:00",        // no offset
      "2026-03-01 12:00:00Z",       // space instead of T
      "2026-03-01T12:00Z",          // no seconds
      "2026-3-01T12:00:00Z",
      "26-03-01T12:00:00Z",
      "+2026-03-01T12:00:00Z",
      "2026/03/01T12:00:00Z",
      "2026-13-01T12:00:00Z",
      "2026-00-01T12:00:00Z",
      "2026-01-00T12:00:00Z",
      "2026-01-32T12:00:00Z",
      "2026-04-31T12:00:00Z",
      "2023-02-29T12:00:00Z",       // not a leap year
      "1900-02-29T12:00:00Z",       // not a leap year
      "2026-03-01T24:00:00Z",
      "2026-03-01T12:60:00Z",
      "2026-03-01T12:00:60Z",
      "2026-03-01T12:00:00.Z",      // fraction without digits
      "2026-03-01T12:00:00.1234567890Z",  // ten fraction digits
      "2026-03-01T12:00:00,5Z",
      "2026-03-01T12:00:00+02",
      "2026-03-01T12:00:00+0200",
      "2026-03-01T12:00:00+24:00",
      "2026-03-01T12:00:00+02:60",
      "2026-03-01T12:00:00+2:00",
      "2026-03-01T12:00:00Z ",
      " 2026-03-01T12:00:00Z",
      "2026-03-01T12:00:00ZZ",
      "2026-03-01T12:00:00+02:00:00",
      "2026-03-01T1a:00:00Z",
      "2026-03-01T12:00:00UTC",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = ParseTime(c);
    ASSERT_FALSE(t.ok());
    // rfind at position 0 tests that the message starts with the prefix Bad writes.
    EXPECT_EQ(t.error().message.rfind("vigane aeg „", 0), 0u) << t.error().message;
  }
}

// Both FormatTime and FormatTimeTo must refuse these: years beyond 0000–9999 in the time's own
// offset, as one hour east pushes the last second of 9999 into 10000, and nanoseconds outside
// 0–999,999,999.
TEST(Time, OutOfRangeCannotBeWritten) {
  struct Case {
    const char* name;
    Time t;
  };
  Case cases[] = {
      {"year 10000", FromUnix(253402300800)},
      {"year -1", FromUnix(-62167219201)},
      {"year 10000 in its own offset", Time{253402300799, 0, 3600}},
      {"nanoseconds out of range", Time{0, 1000000000, 0}},
      {"negative nanoseconds", Time{0, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = FormatTime(c.t);
    EXPECT_FALSE(s.ok());
    char buf[kMaxTimeText];
    EXPECT_EQ(FormatTimeTo(buf, c.t), 0u);
  }
}

}  // namespace
}  // namespace core::base
