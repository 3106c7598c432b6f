// The mirror to the pages' shapes: the day records that seed the web client, and today's plan
// for the widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/results.h"
#include "state/cloud_cache.h"

namespace lumra::cloud {

// Local date and time of day of an RFC 3339 timestamp at a fixed offset; none when the text
// doesn't read or the offset is out of range.
std::optional<std::pair<std::string, std::string>> split_local_datetime(std::string_view text,
                                                                        std::int32_t utc_offset);

// The meta object after "lumra-desktop:" in a record's notes (any JSON value), or null.
nlohmann::json parse_desktop_meta(std::string_view notes);

// Page tasks of the day, in the mirror's order, as the snapshot writes them.
std::vector<nlohmann::json> tasks_for_day(const std::vector<state::CloudRecord>& tasks,
                                          std::string_view day);
// Page meetings of the day, sorted by start (stable), as the snapshot writes them.
std::vector<nlohmann::json> meetings_for_day(const std::vector<state::CloudRecord>& meetings,
                                             std::string_view day, std::int32_t utc_offset);

// The first meeting still to come or under way at `now` ("%H:%M").
std::optional<MeetingView> next_meeting(const std::vector<nlohmann::json>& meetings,
                                        std::string_view now);

// The snapshot of the day, written straight from the mirror's record texts; records the ids it
// hands out as the mirror's shown ids.
SnapshotResult build_snapshot(state::CloudCache& mirror, std::string_view day,
                              std::int32_t utc_offset);
// The same snapshot as the command's JSON text, written in one piece: exactly
// to_json_text(build_snapshot(...)), with the same shown ids recorded.
std::string build_snapshot_text(state::CloudCache& mirror, std::string_view day,
                                std::int32_t utc_offset);

// Today's plan from the mirror; reads only.
TodayPayload build_today_payload(const state::CloudCache& mirror, std::string_view day,
                                 std::int32_t utc_offset, std::string_view time);
// The same plan as the command's JSON text, written in one piece from the record texts: exactly
// to_json_text(build_today_payload(...)).
std::string build_today_text(const state::CloudCache& mirror, std::string_view day,
                             std::int32_t utc_offset, std::string_view time);

}  // namespace lumra::cloud
