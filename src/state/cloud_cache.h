// The in-memory mirror of the user's cloud records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/cloud_record.h"

namespace lumra::state {

// A default cache has no records, no last_pull and no profile; focus_left starts equal to
// focus_total, and both focus flags start false.
struct CloudCache {
  std::vector<CloudRecord> tasks;
  std::vector<CloudRecord> meetings;
  std::vector<CloudRecord> focus_sessions;
  std::vector<std::string> shown_task_ids;
  std::vector<std::string> shown_meeting_ids;
  std::string focus_session_id;
  std::optional<std::string> focus_task;
  std::int64_t focus_left = 1500000;
  std::int64_t focus_total = 1500000;
  bool focus_running = false;
  bool focus_finished = false;
  // A steady_clock point, so the time since it is not moved by wall-clock changes.
  std::optional<std::chrono::steady_clock::time_point> last_pull;
  std::optional<nlohmann::json> profile;
};

}  // namespace lumra::state
