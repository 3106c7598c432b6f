#include "cloud/results.h"

#include "state/json_util.h"

namespace lumra::cloud {
namespace {

// Writes `"key":` followed by the value's compact text.
class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }
  ObjectWriter& raw(const char* key, const std::string& text) {
    if (out_.size() > 1) out_ += ',';
    out_ += dump_compact(json(key));
    out_ += ':';
    out_ += text;
    return *this;
  }
  ObjectWriter& value(const char* key, const json& v) { return raw(key, dump_compact(v)); }
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

}  // namespace

std::string to_json_text(const FocusState& focus) {
  return ObjectWriter()
      .value("running", focus.running)
      .value("left", focus.left)
      .value("total", focus.total)
      .value("task", focus.task ? json(*focus.task) : json(nullptr))
      .value("finished", focus.finished)
      .done();
}

std::string to_json_text(const TaskView& task) {
  return ObjectWriter()
      .value("id", task.id)
      .value("title", task.title)
      .value("done", task.done)
      .value("time", task.time)
      .value("date", task.date)
      .done();
}

std::string to_json_text(const MeetingView& meeting) {
  return ObjectWriter()
      .value("title", meeting.title)
      .value("start", meeting.start)
      .value("end", meeting.end)
      .done();
}

std::string to_json_text(const TodayPayload& payload) {
  std::string tasks = "[";
  for (const auto& task : payload.tasks) {
    if (tasks.size() > 1) tasks += ',';
    tasks += to_json_text(task);
  }
  tasks += ']';
  return ObjectWriter()
      .value("ready", payload.ready)
      .value("day", payload.day)
      .raw("tasks", tasks)
      .raw("meeting", payload.meeting ? to_json_text(*payload.meeting) : std::string("null"))
      .raw("focus", to_json_text(payload.focus))
      .done();
}

std::string to_json_text(const SnapshotResult& snapshot) {
  return ObjectWriter()
      .raw("tasksState", snapshot.tasksState)
      .raw("meetState", snapshot.meetState)
      .raw("settingsPatch", snapshot.settingsPatch)
      .done();
}

}  // namespace lumra::cloud
