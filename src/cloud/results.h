// The fixed result records handed to the pages, written with their members in listed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::cloud {

struct FocusState {
  bool running = false;
  std::int64_t left = 1500000;
  std::int64_t total = 1500000;
  std::optional<std::string> task;
  bool finished = false;

  bool operator==(const FocusState&) const = default;
};

struct TaskView {
  std::string id;
  std::string title;
  bool done = false;
  std::string time;
  std::string date;

  bool operator==(const TaskView&) const = default;
};

struct MeetingView {
  std::string title;
  std::string start;
  std::string end;

  bool operator==(const MeetingView&) const = default;
};

struct TodayPayload {
  bool ready = false;
  std::string day;
  std::vector<TaskView> tasks;
  std::optional<MeetingView> meeting;
  FocusState focus;

  bool operator==(const TodayPayload&) const = default;
};

// The three parts as compact JSON texts.
struct SnapshotResult {
  std::string tasksState;     // {"day", "tasks"}: a free-form object, keys in byte order
  std::string meetState;      // {"day", "meetings"}
  std::string settingsPatch;  // {"theme"} or null
};

// Compact JSON text, members in the order listed above.
std::string to_json_text(const FocusState& focus);
std::string to_json_text(const TaskView& task);
std::string to_json_text(const MeetingView& meeting);
std::string to_json_text(const TodayPayload& payload);
std::string to_json_text(const SnapshotResult& snapshot);

}  // namespace lumra::cloud
