/*
 * Builds the web page's views of one day from the cloud mirror: tasks whose due date is the day,
 * meetings whose start falls on the day at the caller's offset, the next meeting to come, and the
 * theme. Most views are written straight into JSON text from each record's raw member spans,
 * copying tokens instead of building nlohmann::json values. tasks_for_day and meetings_for_day
 * write the same text and parse it back, so both paths give the same members. Extra task and
 * meeting members come from the desktop meta, JSON after kDesktopMetaPrefix in a record's notes.
 * Writing a snapshot also replaces the mirror's shown task and meeting ids with those written, in
 * the same order.
 */
#include "cloud/page_views.h"

#include <algorithm>

#include "cloud/cache_ops.h"
#include "cloud/local_changes.h"
#include "cloud/local_clock.h"
#include "state/json_reader.h"
#include "state/json_util.h"
#include "base/json_writer.h"

namespace lumra::cloud {

using nlohmann::json;
using state::append_json_string;
using state::CloudCache;
using state::CloudRecord;
using state::dump_compact;
using state::JsonKind;
using state::JsonReader;
using state::JsonSpan;
using state::MetaField;
using state::MetaFields;
using state::parse_json_text;
using state::RecordField;
using state::string_member;
using state::unescape_json_string_into;

namespace {

using F = RecordField;

// A text member as the writer writes it, or the fallback (a plain text without escapes).
void append_text_or(std::string& out, const CloudRecord& r, F f, std::string_view fallback) {
  // The raw token and its escaped flag are handed on together so append_json_string can write the
  // token as it stands. A member that is absent or of another kind writes the fallback between
  // quotes, so the fallback must need no escaping.
  const JsonSpan& span = r.field(f);
  if (span.kind == JsonKind::string) {
    append_json_string(out, r.raw(f), span.escaped);
  } else {
    out += '"';
    out += fallback;
    out += '"';
  }
}

// The record's unescaped text, or the fallback when the member is not a string.
std::string text_or(const CloudRecord& r, F f, std::string_view fallback) {
  auto s = r.string_field(f);
  return s ? std::move(*s) : std::string(fallback);
}

void append_quoted(std::string& out, std::string_view plain) {
  out += '"';
  out += plain;
  out += '"';
}

// The desktop meta of a record's notes, read in place: the members' places in `text`.
struct Meta {
  std::string notes;      // the notes' text, kept from record to record for its room
  std::string_view text;  // the meta text after the prefix, in `notes`
  MetaFields fields{};

  // Tells whether the meta held that member at all; any kind, null included, counts.
  bool has(MetaField f) const { return fields[static_cast<std::size_t>(f)].kind != JsonKind::none; }
  const JsonSpan& span(MetaField f) const { return fields[static_cast<std::size_t>(f)]; }
  std::string_view raw(MetaField f) const { return span(f).in(text); }

  // A string member is copied as its token; any other kind, or an absent member, writes an empty
  // string.
  void append_text_or_empty(std::string& out, MetaField f) const {
    if (span(f).kind == JsonKind::string)
      append_json_string(out, raw(f), span(f).escaped);
    else
      out += "\"\"";
  }
};

// Fields are reset first, so a record without meta never shows the previous record's members,
// since one Meta serves a whole run of records.
void read_meta(const CloudRecord& r, JsonReader& reader, Meta& meta) {
  meta.fields = MetaFields{};
  if (r.kind(F::notes) != JsonKind::string) return;
  std::string_view prefix = kDesktopMetaPrefix;
  const JsonSpan& notes = r.field(F::notes);
  std::string_view token = r.raw(F::notes);
  // The prefix has no character that is escaped, so an unescaped token can be tested in place.
  if (!notes.escaped && !token.substr(1).starts_with(prefix)) return;
  // Without escapes, the meta text is a view into the record's own token with its quotes stripped.
  // Only escaped notes are copied into meta.notes, whose buffer is kept for the next record.
  std::string_view text = token.substr(1, token.size() - 2);
  if (notes.escaped) {
    unescape_json_string_into(meta.notes, token);
    text = meta.notes;
  }
  // Tested again after unescaping, since an escaped token could not be tested in place.
  if (!text.starts_with(prefix)) return;
  meta.text = text.substr(prefix.size());
  // A meta that fails to read gives no members at all, not those read before the failure.
  if (!reader.read_meta(meta.text, meta.fields)) meta.fields = MetaFields{};
}

// Absent subs become an empty list. Null, booleans and strings are copied as their tokens.
void append_subs(std::string& out, const Meta& meta) {
  const JsonSpan& span = meta.span(MetaField::subs);
  switch (span.kind) {
    case JsonKind::none:
      out += "[]";
      return;
    case JsonKind::null:
      out += "null";
      return;
    case JsonKind::boolean_false:
      out += "false";
      return;
    case JsonKind::boolean_true:
      out += "true";
      return;
    case JsonKind::string:
      append_json_string(out, meta.raw(MetaField::subs), span.escaped);
      return;
    default:
      break;
  }
  // A number, array or object token. Empty containers are copied as they stand; anything else is
  // parsed and dumped compactly, so its spacing matches the writer's.
  std::string_view raw = meta.raw(MetaField::subs);
  if (raw == "[]" || raw == "{}") {
    out += raw;
    return;
  }
  // Numbers and filled containers are written as the writer writes what it reads.
  out += dump_compact(json::parse(raw, nullptr, false));
}

// Deletion markers are never shown, and the due date must be a string equal to the day.
bool task_on_day(const CloudRecord& r, std::string_view day) {
  return !r.is_deletion() && r.string_equals(F::due_date, day);
}

// Members are written in ascending key order (cal, date, done, dur, id, person, prio, project,
// subs, time, title), the order nlohmann::json keeps for an object's keys. The date is copied from
// due_date's token, which task_on_day has already matched to the day.
void append_page_task(std::string& out, const CloudRecord& r, JsonReader& reader, Meta& meta) {
  read_meta(r, reader, meta);
  base::JsonObjectWriter task(out);
  meta.append_text_or_empty(task.member<"cal">(), MetaField::cal);
  append_json_string(task.member<"date">(), r.raw(F::due_date), r.field(F::due_date).escaped);
  // done is true only for a literal true; dur falls back to 30 when duration_min is not an
  // integer.
  task.boolean<"done">(r.kind(F::completed) == JsonKind::boolean_true)
      .integer<"dur">(r.int64_field(F::duration_min).value_or(30));
  append_text_or(task.member<"id">(), r, F::id, "");
  // person is null when the meta has no string person, while cal and project fall back to "".
  if (meta.span(MetaField::person).kind == JsonKind::string)
    append_json_string(task.member<"person">(), meta.raw(MetaField::person),
                       meta.span(MetaField::person).escaped);
  else
    task.null<"person">();
  // Only a positive integer priority gives true; 0, negatives and strings give false.
  task.boolean<"prio">(r.positive_integer(F::priority));
  meta.append_text_or_empty(task.member<"project">(), MetaField::project);
  append_subs(task.member<"subs">(), meta);
  append_text_or(task.member<"time">(), r, F::due_time, "");
  append_text_or(task.member<"title">(), r, F::title, "");
  task.close();
}

// A meeting of the day, placed at the caller's offset.
struct DayMeeting {
  // Points into the caller's meetings vector, so a DayMeeting must not outlive it or survive its
  // reallocation.
  const CloudRecord* record;
  // date, start and end are local "%Y-%m-%d" and "%H:%M" texts; end is empty when the meeting has
  // no readable end.
  std::string date;
  std::string start;
  std::string end;
};

// A string member's text: in place when it holds no escape, else unescaped into `scratch`; none
// when the member is no string.
std::optional<std::string_view> text_of(const CloudRecord& r, F f, std::string& scratch) {
  // scratch is reused, so a view returned for an escaped member lasts only until the next call
  // with the same scratch.
  const JsonSpan& span = r.field(f);
  if (span.kind != JsonKind::string) return std::nullopt;
  std::string_view token = r.raw(f);
  if (!span.escaped) return token.substr(1, token.size() - 2);
  unescape_json_string_into(scratch, token);
  return std::string_view(scratch);
}

std::vector<DayMeeting> day_meetings(const std::vector<CloudRecord>& meetings, std::string_view day,
                                     std::int32_t utc_offset) {
  std::vector<DayMeeting> out;
  std::string scratch;
  for (const auto& r : meetings) {
    if (r.is_deletion()) continue;
    // The start's view is used up by split_local_datetime before ends_at is read into the same
    // scratch. A meeting without a readable start, or any meeting when the offset is out of range,
    // is dropped, because "" does not parse.
    auto start = split_local_datetime(text_of(r, F::starts_at, scratch).value_or(""), utc_offset);
    // Only the start's local date picks the day; end keeps just its time of day, even when it
    // falls on a later date.
    if (!start || start->first != day) continue;
    std::string end;
    if (auto ends_at = text_of(r, F::ends_at, scratch)) {
      if (auto e = split_local_datetime(*ends_at, utc_offset)) end = std::move(e->second);
    }
    out.push_back(
        DayMeeting{&r, std::move(start->first), std::move(start->second), std::move(end)});
  }
  // "%H:%M" texts compare as text in time order. stable_sort keeps mirror order for equal starts:
  // starts "09:30", "08:00", "09:30" give order 1, 0, 2.
  if (out.size() >= 2) {
    // Sorted by their places, which move cheaply, rather than by the meetings themselves.
    std::vector<std::uint32_t> order(out.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return out[a].start < out[b].start; });
    std::vector<DayMeeting> sorted;
    sorted.reserve(out.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

void append_page_meeting(std::string& out, const DayMeeting& m, JsonReader& reader, Meta& meta) {
  const CloudRecord& r = *m.record;
  read_meta(r, reader, meta);
  base::JsonObjectWriter meeting(out);
  append_quoted(meeting.member<"date">(), m.date);
  append_quoted(meeting.member<"end">(), m.end);
  append_text_or(meeting.member<"id">(), r, F::id, "");
  append_text_or(meeting.member<"src">(), r, F::calendar_source, "other");
  append_quoted(meeting.member<"start">(), m.start);
  append_text_or(meeting.member<"title">(), r, F::title, "");
  meta.append_text_or_empty(meeting.member<"who">(), MetaField::who);
  meeting.close();
}

// now is an "%H:%M" text compared as text with the meetings' times. The meetings are sorted by
// start, so the first that qualifies is the earliest. A meeting counts while its end is after now,
// or, with no end, only before it starts: at "10:00", 09:00–10:30 qualifies and 09:00 without an
// end does not.
std::optional<MeetingView> first_to_come(const std::vector<DayMeeting>& meetings,
                                         std::string_view now) {
  for (const auto& m : meetings) {
    bool qualifies =
        m.end.empty() ? std::string_view(m.start) > now : std::string_view(m.end) > now;
    if (qualifies) return MeetingView{text_or(*m.record, F::title, ""), m.start, m.end};
  }
  return std::nullopt;
}

// The day as a JSON string token, made once and copied raw into both states.
std::string day_text(std::string_view day) {
  std::string text;
  base::append_json_text(text, day);
  return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_local_datetime(std::string_view text,
                                                                        std::int32_t utc_offset) {
  // Unlike format_local_date_at and format_local_time_at, an out-of-range offset gives none here
  // instead of counting as 0.
  auto seconds = parse_rfc3339_seconds(text);
  if (!seconds || !offset_in_range(utc_offset)) return std::nullopt;
  return local_date_time_of(*seconds, utc_offset);
}

// null when the notes lack the prefix or what follows does not parse as JSON.
json parse_desktop_meta(std::string_view notes) {
  std::string_view prefix = kDesktopMetaPrefix;
  if (!notes.starts_with(prefix)) return nullptr;
  auto value = parse_json_text(notes.substr(prefix.size()));
  return value ? std::move(*value) : json(nullptr);
}

// Each task is written by the snapshot's code and parsed back, so these values carry the same
// members and defaults. reader and meta are shared across records so their buffers are reused.
std::vector<json> tasks_for_day(const std::vector<CloudRecord>& tasks, std::string_view day) {
  std::vector<json> out;
  JsonReader reader;
  Meta meta;
  for (const auto& r : tasks) {
    if (!task_on_day(r, day)) continue;
    std::string text;
    append_page_task(text, r, reader, meta);
    out.push_back(json::parse(text));
  }
  return out;
}

// Same as tasks_for_day, for the day's meetings in start order.
std::vector<json> meetings_for_day(const std::vector<CloudRecord>& meetings, std::string_view day,
                                   std::int32_t utc_offset) {
  std::vector<json> out;
  JsonReader reader;
  Meta meta;
  for (const auto& m : day_meetings(meetings, day, utc_offset)) {
    std::string text;
    append_page_meeting(text, m, reader, meta);
    out.push_back(json::parse(text));
  }
  return out;
}

// The rule of first_to_come, applied to page meeting objects. A missing start or end counts as
// empty, so a meeting with neither never qualifies.
std::optional<MeetingView> next_meeting(const std::vector<json>& meetings, std::string_view now) {
  for (const auto& m : meetings) {
    const std::string* start_p = string_member(m, "start");
    const std::string* end_p = string_member(m, "end");
    const std::string start = start_p ? *start_p : std::string();
    const std::string end = end_p ? *end_p : std::string();
    bool qualifies = end.empty() ? std::string_view(start) > now : std::string_view(end) > now;
    if (qualifies) {
      const std::string* title = string_member(m, "title");
      return MeetingView{title ? *title : std::string(), start, end};
    }
  }
  return std::nullopt;
}

namespace {

// The snapshot's parts, each appended to `out`; the shown ids are recorded on the way.
struct SnapshotWriter {
  CloudCache& mirror;
  std::string_view day;
  std::int32_t utc_offset;
  // Built from day at construction, which works because day is declared before it.
  std::string day_json = day_text(day);
  JsonReader reader{};
  Meta meta{};

  // shown_task_ids is cleared first and gets one id per task written, in the same order, so it
  // lists exactly what the state shows.
  void tasks_state(std::string& out) {
    mirror.shown_task_ids.clear();
    base::JsonObjectWriter state(out);
    state.raw<"day">(day_json);
    std::string& tasks = state.member<"tasks">();
    tasks += '[';
    bool first = true;
    for (const auto& r : mirror.tasks) {
      if (!task_on_day(r, day)) continue;
      if (!first) tasks += ',';
      first = false;
      append_page_task(tasks, r, reader, meta);
      mirror.shown_task_ids.emplace_back(r.id());
    }
    tasks += ']';
    state.close();
  }

  void meet_state(std::string& out) {
    // As in tasks_state: shown_meeting_ids ends up matching the written meetings, in start order.
    mirror.shown_meeting_ids.clear();
    base::JsonObjectWriter state(out);
    state.raw<"day">(day_json);
    std::string& meetings = state.member<"meetings">();
    meetings += '[';
    bool first = true;
    for (const auto& m : day_meetings(mirror.meetings, day, utc_offset)) {
      if (!first) meetings += ',';
      first = false;
      append_page_meeting(meetings, m, reader, meta);
      mirror.shown_meeting_ids.emplace_back(m.record->id());
    }
    meetings += ']';
    state.close();
  }

  // Writes {"theme": ...} only when the mirror has a profile with a string theme, else the literal
  // null.
  void settings_patch(std::string& out) const {
    const std::string* theme = mirror.profile ? string_member(*mirror.profile, "theme") : nullptr;
    if (theme)
      base::JsonObjectWriter(out).text<"theme">(*theme).close();
    else
      out += "null";
  }
};

}  // namespace

// Each call replaces both shown id lists in the mirror; the writer's reader and meta carry over
// from tasks to meetings.
SnapshotResult build_snapshot(CloudCache& mirror, std::string_view day, std::int32_t utc_offset) {
  SnapshotWriter writer{mirror, day, utc_offset};
  SnapshotResult result;
  writer.tasks_state(result.tasksState);
  writer.meet_state(result.meetState);
  writer.settings_patch(result.settingsPatch);
  return result;
}

std::string build_snapshot_text(CloudCache& mirror, std::string_view day, std::int32_t utc_offset) {
  // Room for about what the records hold, which their views rarely pass: the text is then
  // written without being copied as it grows.
  std::size_t room = 256;
  // Example: two task records of 300 and 500 bytes and no meetings give room 256 + 800 = 1056.
  for (const auto* list : {&mirror.tasks, &mirror.meetings})
    for (const auto& r : *list) room += r.text().size();
  std::string out;
  out.reserve(room);
  SnapshotWriter writer{mirror, day, utc_offset};
  base::JsonObjectWriter snapshot(out);
  // The same writers as build_snapshot, nested under tasksState, meetState and settingsPatch in
  // one object.
  writer.tasks_state(snapshot.member<"tasksState">());
  writer.meet_state(snapshot.member<"meetState">());
  writer.settings_patch(snapshot.member<"settingsPatch">());
  snapshot.close();
  return out;
}

// Tasks stay in mirror order, the meeting is the first of the day's sorted meetings still to come
// at `time`, and focus is read from the mirror. Unlike the snapshot builders, this leaves the
// mirror unchanged.
TodayPayload build_today_payload(const CloudCache& mirror, std::string_view day,
                                 std::int32_t utc_offset, std::string_view time) {
  TodayPayload payload;
  payload.ready = true;
  payload.day = std::string(day);
  for (const auto& r : mirror.tasks) {
    if (!task_on_day(r, day)) continue;
    payload.tasks.push_back(TaskView{text_or(r, F::id, ""), text_or(r, F::title, ""),
                                     r.kind(F::completed) == JsonKind::boolean_true,
                                     text_or(r, F::due_time, ""), text_or(r, F::due_date, "")});
  }
  payload.meeting = first_to_come(day_meetings(mirror.meetings, day, utc_offset), time);
  payload.focus = focus_state_from_cache(mirror);
  return payload;
}

std::string build_today_text(const CloudCache& mirror, std::string_view day,
                             std::int32_t utc_offset, std::string_view time) {
  static constexpr F kTaskStrings[] = {F::id, F::title, F::due_time, F::due_date};
  // Room for what the tasks of the day write, so that the text is not copied as it grows.
  std::size_t room = 256;
  for (const auto& r : mirror.tasks) {
    if (!task_on_day(r, day)) continue;
    room += 64;  // the members' names and the punctuation
    // The raw tokens already include their quotes. Example: tokens of 10, 20, 7 and 12 bytes add
    // 64 + 12 + 22 + 9 + 14 = 121.
    for (F f : kTaskStrings) room += r.raw(f).size() + 2;
  }
  std::string out;
  out.reserve(room);
  base::JsonObjectWriter today(out);
  today.boolean<"ready">(true).text<"day">(day);
  std::string& tasks = today.member<"tasks">();
  tasks += '[';
  bool first = true;
  for (const auto& r : mirror.tasks) {
    if (!task_on_day(r, day)) continue;
    if (!first) tasks += ',';
    first = false;
    // Members in the order of the TaskView built in build_today_payload: id, title, done, time,
    // date.
    base::JsonObjectWriter task(tasks);
    append_text_or(task.member<"id">(), r, F::id, "");
    append_text_or(task.member<"title">(), r, F::title, "");
    task.boolean<"done">(r.kind(F::completed) == JsonKind::boolean_true);
    append_text_or(task.member<"time">(), r, F::due_time, "");
    append_text_or(task.member<"date">(), r, F::due_date, "");
    task.close();
  }
  tasks += ']';
  auto meeting = first_to_come(day_meetings(mirror.meetings, day, utc_offset), time);
  // The literal null is written raw when no meeting of the day is still to come.
  today.raw<"meeting">(meeting ? to_json_text(*meeting) : std::string("null"))
      .raw<"focus">(to_json_text(focus_state_from_cache(mirror)))
      .close();
  return out;
}

}  // namespace lumra::cloud
