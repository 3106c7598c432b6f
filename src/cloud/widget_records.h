// The two records the widgets make without the web client: a ticked task and the focus
// session of the focus timer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/cloud_cache.h"

namespace lumra::cloud {

namespace text {
inline constexpr char kTaskMissing[] = "المهمة مو موجودة على السحابة";
}  // namespace text

// Flips the completion of the first task with this id, upserts the changed copy into the list
// and gives it; fails when no task carries the id.
std::expected<nlohmann::json, std::string> toggle_task_record(
    std::vector<state::CloudRecord>& tasks, std::string_view id, std::string_view now);

// A random version-4 UUID, lower-case canonical form.
std::string new_uuid_v4();

// Records the focus timer in the mirror's focus fields and gives the focus-session record,
// which is also upserted into the mirror's `focus_sessions`. `new_id` makes the id of a new
// session (a random UUID by default).
nlohmann::json update_focus_session(state::CloudCache& mirror, bool running, std::int64_t left,
                                    std::int64_t total, const std::optional<std::string>& task,
                                    std::string_view now,
                                    const std::function<std::string()>& new_id = new_uuid_v4);

}  // namespace lumra::cloud
