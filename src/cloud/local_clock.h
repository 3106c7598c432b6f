// The local clock of a cloud command: local day and time of day at the fixed offset of the
// moment, and the current UTC stamp. Also the RFC 3339 reading and writing the sync uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumra::cloud {

struct LocalClock {
  std::string day;              // "%Y-%m-%d", local
  std::string now;              // UTC, RFC 3339 with three fractional digits and "Z"
  std::int32_t utc_offset = 0;  // seconds, east of UTC positive
  std::string time;             // "%H:%M", local
};

// The clock of this moment, with the local time zone's current offset.
LocalClock local_clock_now();
// The clock for a given instant and offset (tests use fixed ones).
LocalClock local_clock_at(std::chrono::system_clock::time_point utc, std::int32_t utc_offset);

// The local time zone's offset from UTC at this moment, in seconds.
std::int32_t current_utc_offset();

// The current local date ("%Y-%m-%d") and time of day ("%H:%M") at a fixed offset; an offset
// outside -86399..86399 counts as 0.
std::string format_local_date(std::int32_t utc_offset);
std::string format_local_time(std::int32_t utc_offset);
std::string format_local_date_at(std::chrono::system_clock::time_point utc,
                                 std::int32_t utc_offset);
std::string format_local_time_at(std::chrono::system_clock::time_point utc,
                                 std::int32_t utc_offset);

// UTC as RFC 3339 with milliseconds (truncated) and "Z".
std::string format_utc_millis(std::chrono::system_clock::time_point utc);

// Reads an RFC 3339 timestamp (date, "T", time with seconds, optional fraction, "Z" or a
// numeric offset; "t" and "z" are read too) into whole seconds since 1970 (fraction dropped).
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// Date "%Y-%m-%d" and time "%H:%M" of an instant (seconds since 1970) at a fixed offset.
std::pair<std::string, std::string> local_date_time_of(std::int64_t epoch_seconds,
                                                       std::int32_t utc_offset);

inline bool offset_in_range(std::int64_t utc_offset) {
  return utc_offset >= -86399 && utc_offset <= 86399;
}

// Calendar helpers (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
bool valid_date(std::int64_t y, unsigned m, unsigned d);

}  // namespace lumra::cloud
