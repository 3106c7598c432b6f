#include "cloud/page_views.h"

#include <algorithm>

#include "cloud/cache_ops.h"
#include "cloud/json_util.h"
#include "cloud/local_changes.h"
#include "cloud/local_clock.h"

namespace lumra::cloud {
namespace {

std::string text_or(const json& obj, const char* key, const char* fallback) {
  const std::string* s = string_member(obj, key);
  return s ? *s : std::string(fallback);
}

bool is_deleted(const json& record) {
  return string_member(record, "deleted_at") != nullptr;
}

json meta_of(const json& record) {
  const std::string* notes = string_member(record, "notes");
  return parse_desktop_meta(notes ? std::string_view(*notes) : std::string_view());
}

const std::string& str(const json& page, const char* key) {
  return *page.at(key).get_ptr<const std::string*>();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_local_datetime(std::string_view text,
                                                                        std::int32_t utc_offset) {
  auto seconds = parse_rfc3339_seconds(text);
  if (!seconds || !offset_in_range(utc_offset)) return std::nullopt;
  return local_date_time_of(*seconds, utc_offset);
}

json parse_desktop_meta(std::string_view notes) {
  std::string_view prefix = kDesktopMetaPrefix;
  if (!notes.starts_with(prefix)) return nullptr;
  auto value = parse_json_text(notes.substr(prefix.size()));
  return value ? std::move(*value) : json(nullptr);
}

std::vector<json> tasks_for_day(const std::vector<json>& tasks, std::string_view day) {
  std::vector<json> out;
  for (const auto& r : tasks) {
    if (is_deleted(r)) continue;
    const std::string* due = string_member(r, "due_date");
    if (!due || *due != day) continue;
    json meta = meta_of(r);

    json page = json::object();
    page["id"] = text_or(r, "id", "");
    page["title"] = text_or(r, "title", "");
    page["date"] = *due;
    page["time"] = text_or(r, "due_time", "");
    const json* dur = member(r, "duration_min");
    page["dur"] = (dur && as_int64(*dur)) ? *as_int64(*dur) : std::int64_t{30};
    const json* done = member(r, "completed");
    page["done"] = done && done->is_boolean() && done->get<bool>();
    page["project"] = text_or(meta, "project", "");
    const json* person = member(meta, "person");
    page["person"] = (person && person->is_string()) ? *person : json(nullptr);
    const json* prio = member(r, "priority");
    bool high = false;
    if (prio && prio->is_number_unsigned())
      high = prio->get<std::uint64_t>() > 0;
    else if (prio && prio->is_number_integer())
      high = prio->get<std::int64_t>() > 0;
    page["prio"] = high;
    page["cal"] = text_or(meta, "cal", "");
    const json* subs = member(meta, "subs");
    page["subs"] = subs ? *subs : json::array();
    out.push_back(std::move(page));
  }
  return out;
}

std::vector<json> meetings_for_day(const std::vector<json>& meetings, std::string_view day,
                                   std::int32_t utc_offset) {
  std::vector<json> out;
  for (const auto& r : meetings) {
    if (is_deleted(r)) continue;
    const std::string* starts_at = string_member(r, "starts_at");
    auto start = split_local_datetime(starts_at ? std::string_view(*starts_at) : std::string_view(),
                                      utc_offset);
    if (!start || start->first != day) continue;
    std::string end;
    if (const std::string* ends_at = string_member(r, "ends_at")) {
      if (auto e = split_local_datetime(*ends_at, utc_offset)) end = e->second;
    }
    json meta = meta_of(r);

    json page = json::object();
    page["id"] = text_or(r, "id", "");
    page["title"] = text_or(r, "title", "");
    page["date"] = start->first;
    page["start"] = start->second;
    page["end"] = end;
    page["src"] = text_or(r, "calendar_source", "other");
    page["who"] = text_or(meta, "who", "");
    out.push_back(std::move(page));
  }
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return str(a, "start") < str(b, "start");
    });
  }
  return out;
}

std::optional<MeetingView> next_meeting(const std::vector<json>& meetings, std::string_view now) {
  for (const auto& m : meetings) {
    const std::string start = text_or(m, "start", "");
    const std::string end = text_or(m, "end", "");
    bool qualifies = end.empty() ? std::string_view(start) > now : std::string_view(end) > now;
    if (qualifies) return MeetingView{text_or(m, "title", ""), start, end};
  }
  return std::nullopt;
}

SnapshotResult build_snapshot(CloudCache& mirror, std::string_view day, std::int32_t utc_offset) {
  std::vector<json> tasks = tasks_for_day(mirror.tasks, day);
  std::vector<json> meetings = meetings_for_day(mirror.meetings, day, utc_offset);

  mirror.shown_task_ids.clear();
  for (const auto& t : tasks) mirror.shown_task_ids.push_back(str(t, "id"));
  mirror.shown_meeting_ids.clear();
  for (const auto& m : meetings) mirror.shown_meeting_ids.push_back(str(m, "id"));

  SnapshotResult result;
  result.tasksState = json::object();
  result.tasksState["day"] = day;
  result.tasksState["tasks"] = std::move(tasks);
  result.meetState = json::object();
  result.meetState["day"] = day;
  result.meetState["meetings"] = std::move(meetings);
  const std::string* theme = mirror.profile ? string_member(*mirror.profile, "theme") : nullptr;
  if (theme) {
    result.settingsPatch = json::object();
    result.settingsPatch["theme"] = *theme;
  } else {
    result.settingsPatch = nullptr;
  }
  return result;
}

TodayPayload build_today_payload(const CloudCache& mirror, std::string_view day,
                                 std::int32_t utc_offset, std::string_view time) {
  TodayPayload payload;
  payload.ready = true;
  payload.day = std::string(day);
  for (const auto& t : tasks_for_day(mirror.tasks, day)) {
    payload.tasks.push_back(TaskView{str(t, "id"), str(t, "title"), t.at("done").get<bool>(),
                                     str(t, "time"), str(t, "date")});
  }
  payload.meeting = next_meeting(meetings_for_day(mirror.meetings, day, utc_offset), time);
  payload.focus = focus_state_from_cache(mirror);
  return payload;
}

}  // namespace lumra::cloud
