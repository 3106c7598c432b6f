// The web client's day records to cloud changes: new, changed and deleted tasks and meetings
// and a theme patch, with the mirror updated as they are made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/sync_protocol.h"
#include "state/cloud_cache.h"

namespace lumra::cloud {

inline constexpr char kDesktopMetaPrefix[] = "lumra-desktop:";

// The cloud id of a page id: the trimmed id when it is 8 to 80 bytes without white space,
// else "desktop-" and the trimmed id, cut to 80 characters.
std::string cloud_record_id(std::string_view page_id);

// A local date ("%Y-%m-%d", exactly 10 bytes) and time of day ("%H:%M", at least 4 bytes) at a
// fixed offset as RFC 3339 with whole seconds and the offset ("Z" at 0); none when they don't
// read or the offset is out of range.
std::optional<std::string> local_to_rfc3339(std::string_view date, std::string_view time,
                                            std::int32_t utc_offset);

// The cloud task and meeting records the desktop writes for one page object; `cached` is the
// mirror's record of the same id, if any.
nlohmann::json cloud_task_from_page(const nlohmann::json& page_task, const nlohmann::json* cached,
                                    std::string_view now);
nlohmann::json cloud_meeting_from_page(const nlohmann::json& page_meeting,
                                       const nlohmann::json* cached, std::string_view now,
                                       std::int32_t utc_offset);

// True when the new record equals the cached one on the comparison keys of its kind.
bool task_unchanged(const nlohmann::json& fresh, const nlohmann::json& cached);
bool meeting_unchanged(const nlohmann::json& fresh, const nlohmann::json& cached);

// Turns the three day records of the web client (each optional; null counts as absent) into
// one batch, upserting what it sends into the mirror and replacing the shown ids. Never fails.
SyncBatch map_local_changes(state::CloudCache& cache, const std::optional<nlohmann::json>& tasks,
                            const std::optional<nlohmann::json>& meetings,
                            const std::optional<nlohmann::json>& settings, std::string_view now,
                            std::int32_t utc_offset, const std::optional<std::string>& account_id);

}  // namespace lumra::cloud
