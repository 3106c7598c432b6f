/*
 * Writes the page result records as compact JSON text through base::JsonObjectWriter, each member
 * in the order its chain lists it. TodayPayload nests the texts of its tasks, meeting and focus as
 * raw members, and SnapshotResult inserts its three parts, which are already JSON texts, as they
 * are.
 */
#include "cloud/results.h"

#include "base/json_writer.h"

namespace lumra::cloud {

std::string to_json_text(const FocusState& focus) {
  std::string out;
  // `task` becomes JSON null when the focus has no task.
  base::JsonObjectWriter(out)
      .boolean<"running">(focus.running)
      .integer<"left">(focus.left)
      .integer<"total">(focus.total)
      .text_or_null<"task">(focus.task)
      .boolean<"finished">(focus.finished)
      .close();
  return out;
}

std::string to_json_text(const TaskView& task) {
  std::string out;
  base::JsonObjectWriter(out)
      .text<"id">(task.id)
      .text<"title">(task.title)
      .boolean<"done">(task.done)
      .text<"time">(task.time)
      .text<"date">(task.date)
      .close();
  return out;
}

std::string to_json_text(const MeetingView& meeting) {
  std::string out;
  base::JsonObjectWriter(out)
      .text<"title">(meeting.title)
      .text<"start">(meeting.start)
      .text<"end">(meeting.end)
      .close();
  return out;
}

std::string to_json_text(const TodayPayload& payload) {
  std::string out;
  base::JsonObjectWriter writer(out);
  writer.boolean<"ready">(payload.ready).text<"day">(payload.day);
  // The tasks array is written by hand into the text that member<"tasks">() hands back. The
  // objects are joined with commas, and an empty list gives [].
  std::string& tasks = writer.member<"tasks">();
  tasks += '[';
  for (std::size_t i = 0; i < payload.tasks.size(); ++i) {
    if (i > 0) tasks += ',';
    tasks += to_json_text(payload.tasks[i]);
  }
  tasks += ']';
  // A missing meeting is written as the literal null, not as an empty object.
  writer.raw<"meeting">(payload.meeting ? to_json_text(*payload.meeting) : std::string("null"))
      .raw<"focus">(to_json_text(payload.focus))
      .close();
  return out;
}

std::string to_json_text(const SnapshotResult& snapshot) {
  std::string out;
  // The three parts are copied in without being parsed, so each part must already be valid JSON.
  base::JsonObjectWriter(out)
      .raw<"tasksState">(snapshot.tasksState)
      .raw<"meetState">(snapshot.meetState)
      .raw<"settingsPatch">(snapshot.settingsPatch)
      .close();
  return out;
}

}  // namespace lumra::cloud
