/*
 * Tests how a UTC instant and an offset in seconds east of UTC become a local day, a local time
 * and a UTC stamp, and how RFC 3339 text is read into whole seconds. The utc helper turns text
 * into a system_clock instant, and each test feeds one into local_clock_at, format_utc_millis or
 * local_date_time_of. The table-driven suites keep each case's input beside its expected output,
 * so a wrong day or stamp names the exact case.
 */
#include <regex>

#include <gtest/gtest.h>

#include "unit/cloud/fixed_clock.h"
#include "cloud/local_clock.h"

namespace lumra::cloud {
namespace {

using testing::utc;

// The now field is the expected stamp, which every case gives as the UTC input itself: the offset
// moves only day and time.
struct ClockCase {
  const char* utc;
  std::int32_t offset;
  const char* day;
  const char* time;
  const char* now;
};

class LocalClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LocalClockTest, DayTimeAndStamp) {
  const ClockCase& c = GetParam();
  // First case: 22:30 UTC plus 10800 s (three hours) is 01:30, which rolls the local day over to
  // 2025-03-08.
  LocalClock clock = local_clock_at(utc(c.utc), c.offset);
  EXPECT_EQ(clock.day, c.day);
  EXPECT_EQ(clock.time, c.time);
  EXPECT_EQ(clock.now, c.now);
  // The offset is echoed unchanged even when it is out of range and ignored for day and time, as
  // in the 86400 cases.
  EXPECT_EQ(clock.utc_offset, c.offset);
}

// Leap case: 2024-03-01T02:00 minus 12600 s (three and a half hours) is 22:30 on 2024-02-29. The
// edge cases show ±86400 count as 0, while 86399 still applies: 00:00 plus 23:59:59 is 23:59 on
// the same day.
INSTANTIATE_TEST_SUITE_P(
    Offsets, LocalClockTest,
    ::testing::Values(
        // Three hours east at 22:30 UTC: the next calendar day locally, "Z" in the stamp.
        ClockCase{"2025-03-07T22:30:00.000Z", 10800, "2025-03-08", "01:30",
                  "2025-03-07T22:30:00.000Z"},
        // Five hours west just after midnight UTC: still the day before locally.
        ClockCase{"2025-03-08T00:10:05.999Z", -18000, "2025-03-07", "19:10",
                  "2025-03-08T00:10:05.999Z"},
        // Offset 0: "Z", never +00:00.
        ClockCase{"2025-03-01T19:05:09.042Z", 0, "2025-03-01", "19:05", "2025-03-01T19:05:09.042Z"},
        // Across a year end and a leap day.
        ClockCase{"2024-12-31T23:59:59.500Z", 3600, "2025-01-01", "00:59",
                  "2024-12-31T23:59:59.500Z"},
        ClockCase{"2024-03-01T02:00:00.000Z", -12600, "2024-02-29", "22:30",
                  "2024-03-01T02:00:00.000Z"},
        // Offsets out of range count as 0 for day and time.
        ClockCase{"2025-03-07T22:30:00.000Z", 86400, "2025-03-07", "22:30",
                  "2025-03-07T22:30:00.000Z"},
        ClockCase{"2025-03-07T22:30:00.000Z", -86400, "2025-03-07", "22:30",
                  "2025-03-07T22:30:00.000Z"},
        ClockCase{"2025-03-07T00:00:00.000Z", 86399, "2025-03-07", "23:59",
                  "2025-03-07T00:00:00.000Z"}));

TEST(LocalClock, MillisecondsAreTruncatedNotRounded) {
  // 42999 µs is 42.999 ms; the stamp must show 042, not 043.
  auto t = utc("2025-03-01T19:05:09.000Z") + std::chrono::microseconds(42999);
  EXPECT_EQ(format_utc_millis(t), "2025-03-01T19:05:09.042Z");
}

TEST(LocalClock, NowHasTheFixedForm) {
  // This reads the real clock, so only the shape of each field can be checked.
  LocalClock clock = local_clock_now();
  EXPECT_TRUE(std::regex_match(clock.now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << clock.now;
  EXPECT_TRUE(std::regex_match(clock.day, std::regex(R"(\d{4}-\d\d-\d\d)")));
  EXPECT_TRUE(std::regex_match(clock.time, std::regex(R"(\d\d:\d\d)")));
}

// The ends of the four-digit years, where an offset can step outside them.
TEST(LocalDateTimeOf, YearsAtTheEdges) {
  struct Case {
    const char* utc;
    std::int32_t offset;
    const char* date;
    const char* time;
  };
  // Here the offset may carry the date outside four-digit years. 0000-01-01T00:30 minus an hour is
  // written "-001-12-31", and 9999-12-31T23:59:59 plus 60 s is written "10000-01-01".
  for (const Case& c : {Case{"0000-01-01T00:00:00Z", 0, "0000-01-01", "00:00"},
                        Case{"0000-01-01T00:30:00Z", -3600, "-001-12-31", "23:30"},
                        Case{"0009-02-03T04:05:00Z", 0, "0009-02-03", "04:05"},
                        Case{"9999-12-31T23:59:59Z", 0, "9999-12-31", "23:59"},
                        Case{"9999-12-31T23:59:59Z", 60, "10000-01-01", "00:00"}}) {
    auto seconds = parse_rfc3339_seconds(c.utc);
    ASSERT_TRUE(seconds) << c.utc;
    auto [date, time] = local_date_time_of(*seconds, c.offset);
    EXPECT_EQ(date, c.date) << c.utc;
    EXPECT_EQ(time, c.time) << c.utc;
  }
}

// An empty seconds value means the text must be refused.
struct ParseCase {
  const char* text;
  std::optional<std::int64_t> seconds;
};

class Rfc3339Test : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Test, Reads) {
  EXPECT_EQ(parse_rfc3339_seconds(GetParam().text), GetParam().seconds);
}

// 1741329000 is 2025-03-07T06:30:00Z, and the fraction .999999 is dropped rather than rounded up.
// Offsets are subtracted, so 01:00+01:00 and 19:00-05:00 on the day before both give 0. Lower-case
// t and z are read. Refused: no seconds, a space instead of T, no zone, 29 February in a non-leap
// year, hour 24, a dot with no digits, an offset without a colon, trailing text and the empty
// string.
INSTANTIATE_TEST_SUITE_P(Forms, Rfc3339Test,
                         ::testing::Values(ParseCase{"1970-01-01T00:00:00Z", 0},
                                           ParseCase{"1970-01-01T01:00:00+01:00", 0},
                                           ParseCase{"1969-12-31T19:00:00-05:00", 0},
                                           ParseCase{"2025-03-07T06:30:00.999999Z", 1741329000},
                                           ParseCase{"2025-03-07t06:30:00z", 1741329000},
                                           ParseCase{"2025-03-07T06:30Z", std::nullopt},
                                           ParseCase{"2025-03-07 06:30:00Z", std::nullopt},
                                           ParseCase{"2025-03-07T06:30:00", std::nullopt},
                                           ParseCase{"2025-02-29T06:30:00Z", std::nullopt},
                                           ParseCase{"2025-03-07T24:00:00Z", std::nullopt},
                                           ParseCase{"2025-03-07T06:30:00.Z", std::nullopt},
                                           ParseCase{"2025-03-07T06:30:00+0300", std::nullopt},
                                           ParseCase{"2025-03-07T06:30:00Zjunk", std::nullopt},
                                           ParseCase{"", std::nullopt}));

}  // namespace
}  // namespace lumra::cloud
