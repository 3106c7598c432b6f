/*
 * Converts between instants, counted in seconds or milliseconds since 1970, and calendar text:
 * local dates and times of day at a fixed offset from UTC, UTC stamps with milliseconds, and RFC
 * 3339 timestamps read back into seconds. Every split of an instant into days goes through
 * floor_div, so instants before 1970 and negative local times land on the earlier day instead of
 * rounding toward zero. civil_from_days and days_from_civil are inverse day counts on the
 * proleptic Gregorian calendar; the formatters use the first and the parser the second. A
 * LocalClock takes its day, time and UTC stamp from one instant, so the three agree.
 */
#include "cloud/local_clock.h"

#include <cstdio>
#include <ctime>

namespace lumra::cloud {
namespace {

// Division rounded toward negative infinity: floor_div(-1, 86400) is -1 where plain division gives
// 0, so the second before 1970 falls on 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a date. The shift of 719468 counts from 0000-03-01, so each 400-year
// era of 146097 days starts in March and the leap day ends its year. Months are counted from
// March, and January and February are moved into the next year at the end. Example: z = 0 gives
// era 4 and month 1 of 1969 + 1, that is 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

// Two digits of a value below 100.
void put_2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

std::string date_text(const Civil& c) {
  // Years 0 to 9999 are written by hand in exactly 10 bytes. Others go through snprintf, where a
  // negative year keeps its sign within the width of four, so year -1 is written as "-001".
  if (c.year >= 0 && c.year <= 9999) {
    char buf[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
    put_2(buf, static_cast<unsigned>(c.year / 100));
    put_2(buf + 2, static_cast<unsigned>(c.year % 100));
    put_2(buf + 5, c.month);
    put_2(buf + 8, c.day);
    return std::string(buf, sizeof buf);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point tp) {
  // Floored, so a time point half a second before 1970 counts as second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
}

std::int32_t usable(std::int32_t offset) {
  return offset_in_range(offset) ? offset : 0;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Inverse of civil_from_days: January and February count in the previous year, so day 0 of a
  // year is March 1. Example: (1970, 1, 1) gives 0.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned limit = kDays[m - 1];
  // Gregorian leap rule: 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) limit = 29;
  return d <= limit;
}

std::pair<std::string, std::string> local_date_time_of(std::int64_t epoch, std::int32_t offset) {
  // Example: epoch 0 at offset -3600 gives local -3600, day -1 and 82800 seconds into it, so
  // "1969-12-31" and "23:00".
  std::int64_t local = epoch + offset;
  std::int64_t days = floor_div(local, 86400);
  auto secs = static_cast<unsigned>(local - days * 86400);
  char buf[5] = {0, 0, ':', 0, 0};
  put_2(buf, secs / 3600);
  put_2(buf + 3, secs % 3600 / 60);
  return {date_text(civil_from_days(days)), std::string(buf, sizeof buf)};
}

std::int32_t current_utc_offset() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  // tm_gmtoff is the POSIX-platform member of struct tm holding seconds east of UTC; if
  // localtime_r fails the offset is 0.
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::string format_local_date_at(std::chrono::system_clock::time_point utc, std::int32_t offset) {
  return local_date_time_of(epoch_seconds(utc), usable(offset)).first;
}

std::string format_local_time_at(std::chrono::system_clock::time_point utc, std::int32_t offset) {
  return local_date_time_of(epoch_seconds(utc), usable(offset)).second;
}

std::string format_local_date(std::int32_t offset) {
  return format_local_date_at(std::chrono::system_clock::now(), offset);
}

std::string format_local_time(std::int32_t offset) {
  return format_local_time_at(std::chrono::system_clock::now(), offset);
}

std::string format_utc_millis(std::chrono::system_clock::time_point utc) {
  std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(utc.time_since_epoch()).count();
  // Example: -1 ms gives secs -1 and millis 999, then day -1 and 86399 seconds of the day, written
  // as "1969-12-31T23:59:59.999Z".
  std::int64_t secs = floor_div(ms, 1000);
  auto millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d.%03dZ",
                date_text(civil_from_days(days)).c_str(), static_cast<int>(sod / 3600),
                static_cast<int>((sod % 3600) / 60), static_cast<int>(sod % 60), millis);
  return buf;
}

LocalClock local_clock_at(std::chrono::system_clock::time_point utc, std::int32_t offset) {
  LocalClock clock;
  // The offset is stored as passed, while day and time count an out-of-range offset as 0.
  clock.utc_offset = offset;
  clock.day = format_local_date_at(utc, offset);
  clock.now = format_utc_millis(utc);
  clock.time = format_local_time_at(utc, offset);
  return clock;
}

LocalClock local_clock_now() {
  return local_clock_at(std::chrono::system_clock::now(), current_utc_offset());
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The year read checks its own bounds, and the length check of 19 comes before any indexed
  // character is read, so every fixed position up to the seconds exists.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // A second of 60 is refused, and the day is checked against the month's length, so 2023-02-29
  // fails.
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  // A fraction needs at least one digit; it is skipped, not rounded.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required; text ending after the seconds or fraction fails.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    // The bounds check on pos + 3 guards the read of the colon; the two digit reads guard their
    // own.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = static_cast<std::int64_t>(oh) * 3600 + static_cast<std::int64_t>(om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "1970-01-01T01:00:00+01:00" gives 3600 - 3600 = 0.
  return days_from_civil(year, month, day) * 86400 + static_cast<std::int64_t>(hour) * 3600 +
         static_cast<std::int64_t>(minute) * 60 + second - offset;
}

}  // namespace lumra::cloud
