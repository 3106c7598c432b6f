/*
 * Maps the page's task and meeting lists and its settings to a SyncBatch of cloud records. Each
 * page item becomes a cloud-shaped JSON record and is compared with the mirror's cached record on
 * a fixed key list; only a new or changed record is upserted into the mirror and queued. An id the
 * page showed last time but no longer lists is queued as a deletion of its cached record. Page ids
 * are normalised into cloud ids, and local date and time pairs become RFC 3339 text with the
 * caller's UTC offset.
 */
#include "cloud/local_changes.h"

#include <cstdio>
#include <unordered_set>

#include "cloud/local_clock.h"
#include "cloud/record_list.h"
#include "state/json_util.h"
#include "base/utf8.h"

namespace lumra::cloud {

using nlohmann::json;
using state::as_int64;
using state::CloudCache;
using state::CloudRecord;
using state::depth_within;
using state::dump_compact;
using state::member;
using state::same_json;
using state::string_member;

namespace {

// Title and id limits count characters and are applied with cut_chars.
constexpr std::size_t kTaskTitleChars = 500;
constexpr std::size_t kMeetingTitleChars = 300;
constexpr std::size_t kCloudIdChars = 80;

// Only these keys decide whether a task changed. labels, sort_order, client_updated_at and the
// server fields are left out, so a record that differs only in its fresh client_updated_at counts
// as unchanged.
const char* const kTaskKeys[] = {"title",        "completed", "due_date", "due_time",
                                 "duration_min", "notes",     "priority"};
const char* const kMeetingKeys[] = {"title", "starts_at", "ends_at", "notes", "calendar_source"};

std::string text_or(const json& obj, const char* key, const char* fallback) {
  const std::string* s = string_member(obj, key);
  return s ? *s : std::string(fallback);
}

// The first of two keys that holds text.
std::optional<std::string> first_text(const json& obj, const char* a, const char* b) {
  // A member that is present but not text is skipped, and the second key is tried.
  if (const std::string* s = string_member(obj, a)) return *s;
  if (const std::string* s = string_member(obj, b)) return *s;
  return std::nullopt;
}

// A page value carried through as it is, or the fallback when it nests too deeply to copy
// safely.
json carried(const json* value, json fallback) {
  // An absent member gives the fallback, and so does one that fails depth_within.
  if (!value) return fallback;
  if (!depth_within(*value)) return fallback;
  return *value;
}

void copy_server_fields(json& record, const json* cached) {
  if (!cached) return;
  // version becomes base_version only when as_int64 reads a value from it; both fields come from
  // the cached record, so a new record gets neither.
  if (const json* version = member(*cached, "version"); version && as_int64(*version))
    record["base_version"] = *as_int64(*version);
  if (const std::string* ws = string_member(*cached, "workspace_id")) record["workspace_id"] = *ws;
}

bool unchanged_on(const json& fresh, const json& cached, const char* const* keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const json* a = member(fresh, keys[i]);
    const json* b = member(cached, keys[i]);
    // A key missing on both sides matches; a key missing on one side only counts as a change.
    if (!a && !b) continue;
    if (!a || !b) return false;
    if (!same_json(*a, *b)) return false;
  }
  return true;
}

json deletion_record(const json& cached, std::string_view now) {
  // The whole cached record is resent, with both time stamps set to now.
  json record = cached;
  record["deleted_at"] = now;
  record["client_updated_at"] = now;
  return record;
}

// Reads a decimal field of 1 to `max_digits` digits up to `end`.
bool read_field(std::string_view s, std::size_t& pos, std::size_t max_digits, unsigned& out) {
  std::size_t start = pos;
  unsigned v = 0;
  // Reads at most max_digits digits and stops at the first non-digit, so with 2 digits allowed,
  // '9:' yields 9 and leaves pos on the ':'.
  while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

using Builder = json (*)(const json&, const json*, std::string_view, std::int32_t);

// Both builders fit the Builder signature; the task builder ignores the offset.
json build_task(const json& page, const json* cached, std::string_view now, std::int32_t) {
  return cloud_task_from_page(page, cached, now);
}

json build_meeting(const json& page, const json* cached, std::string_view now,
                   std::int32_t offset) {
  return cloud_meeting_from_page(page, cached, now, offset);
}

// One kind of page records (tasks or meetings) against its mirror list and shown ids.
void map_kind(const json& argument, const char* list_key, std::vector<CloudRecord>& mirror_list,
              std::vector<std::string>& shown_ids, std::vector<json>& batch_list, Builder build,
              bool (*unchanged)(const json&, const json&), std::string_view now,
              std::int32_t offset) {
  static const json kEmpty = json::array();
  const json* list = member(argument, list_key);
  // An argument without a list under list_key reads as an empty list, so every id shown before
  // gets a deletion record.
  const json& page_list = (list && list->is_array()) ? *list : kEmpty;

  std::vector<std::string> new_shown;
  new_shown.reserve(page_list.size());
  for (const auto& page : page_list) {
    const std::string* id = string_member(page, "id");
    // Ids are normalised first; an item without text under id maps to cloud_record_id of an empty
    // view, which is the bare prefix.
    new_shown.push_back(cloud_record_id(id ? *id : std::string_view()));
  }

  RecordIndex index(mirror_list);
  for (std::size_t i = 0; i < page_list.size(); ++i) {
    const CloudRecord* found = index.find(new_shown[i]);
    std::optional<json> cached;
    if (found) cached = found->value();
    json fresh = build(page_list[i], cached ? &*cached : nullptr, now, offset);
    // An unchanged record is neither upserted nor queued, so its mirror copy keeps its old
    // client_updated_at.
    if (cached && unchanged(fresh, *cached)) continue;
    index.upsert(CloudRecord(fresh));
    batch_list.push_back(std::move(fresh));
  }

  // still_shown holds views into new_shown's strings, so new_shown must outlive this loop and may
  // be moved only after it.
  std::unordered_set<std::string_view> still_shown(new_shown.begin(), new_shown.end());
  for (const auto& id : shown_ids) {
    if (still_shown.contains(id)) continue;
    // The lookup sees this call's upserts; a shown id that is no longer in the mirror yields
    // nothing.
    if (const CloudRecord* cached = index.find(id))
      batch_list.push_back(deletion_record(cached->value(), now));
  }
  index.finish();
  shown_ids = std::move(new_shown);
}

}  // namespace

std::string cloud_record_id(std::string_view page_id) {
  std::string_view t = base::trim_white_space(page_id);
  // A trimmed id of 8 to 80 bytes with no inner white space is kept as it is. Otherwise 'desktop-'
  // is prefixed and the result cut to 80 characters, so 'abc' becomes 'desktop-abc'.
  if (t.size() >= 8 && t.size() <= 80 && !base::has_white_space(t)) return std::string(t);
  std::string prefixed = "desktop-";
  // At most 320 bytes are appended, enough for the 72 characters left after the 8-character prefix
  // at up to 4 bytes each.
  prefixed.append(t.substr(0, std::min<std::size_t>(t.size(), 4 * kCloudIdChars)));
  return base::cut_chars(prefixed, kCloudIdChars);
}

std::optional<std::string> local_to_rfc3339(std::string_view date, std::string_view time,
                                            std::int32_t utc_offset) {
  if (date.size() != 10 || time.size() < 4) return std::nullopt;
  // Seconds are always appended, so a time that already has seconds leaves ':00' after them and
  // fails the end check; '9:05' reads as 09:05:00.
  std::string text = std::string(date) + " " + std::string(time) + ":00";
  std::string_view s = text;
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_field(s, pos, 4, year) || !expect(s, pos, '-') || !read_field(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_field(s, pos, 2, day) || !expect(s, pos, ' ') ||
      !read_field(s, pos, 2, hour) || !expect(s, pos, ':') || !read_field(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_field(s, pos, 2, second) || pos != s.size())
    return std::nullopt;
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!offset_in_range(utc_offset)) return std::nullopt;

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                second);
  std::string out = buf;
  if (utc_offset == 0) {
    out += 'Z';
  } else {
    // The offset is in seconds: 19800 gives +05:30 and -3600 gives -01:00, and any part below a
    // minute is dropped.
    int abs = utc_offset < 0 ? -utc_offset : utc_offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset < 0 ? '-' : '+', abs / 3600,
                  (abs % 3600) / 60);
    out += buf;
  }
  return out;
}

json cloud_task_from_page(const json& page, const json* cached, std::string_view now) {
  const std::string id = cloud_record_id(text_or(page, "id", ""));
  const std::string title = text_or(page, "title", "");
  const std::optional<std::string> date = first_text(page, "date", "due_date");
  const std::optional<std::string> time = first_text(page, "time", "due_time");

  // The short page keys win over the cloud names (dur over duration_min, done over completed); the
  // duration defaults to 30 and done to false.
  std::int64_t dur = 30;
  if (const json* d = member(page, "dur"); d && as_int64(*d)) {
    dur = *as_int64(*d);
  } else if (const json* d2 = member(page, "duration_min"); d2 && as_int64(*d2)) {
    dur = *as_int64(*d2);
  }

  bool done = false;
  if (const json* d = member(page, "done"); d && d->is_boolean()) {
    done = d->get<bool>();
  } else if (const json* c = member(page, "completed"); c && c->is_boolean()) {
    done = c->get<bool>();
  }

  const json* prio = member(page, "prio");
  const bool high = prio && prio->is_boolean() && prio->get<bool>();

  json person = carried(member(page, "person"), nullptr);
  json meta = json::object();
  meta["cal"] = text_or(page, "cal", "");
  meta["person"] = person;
  meta["project"] = text_or(page, "project", "");
  meta["subs"] = carried(member(page, "subs"), json::array());

  json record = json::object();
  record["id"] = id;
  record["title"] = base::cut_chars(title, kTaskTitleChars);
  record["completed"] = done;
  record["due_date"] = date ? json(*date) : json(nullptr);
  // A time shorter than 4 bytes is sent as null.
  record["due_time"] = (time && time->size() >= 4) ? json(*time) : json(nullptr);
  record["duration_min"] = dur;
  // The desktop-only fields cal, person, project and subs travel in notes as the prefix plus
  // compact JSON.
  record["notes"] = std::string(kDesktopMetaPrefix) + dump_compact(meta);
  record["labels"] = json::array();
  record["priority"] = high ? 1 : 0;
  record["sort_order"] = 0;
  record["source"] = "desktop";
  record["client_updated_at"] = now;
  record["assignee_name"] = person.is_string() ? person : json(nullptr);
  if (done) record["completed_at"] = now;
  copy_server_fields(record, cached);
  return record;
}

json cloud_meeting_from_page(const json& page, const json* cached, std::string_view now,
                             std::int32_t utc_offset) {
  const std::string id = cloud_record_id(text_or(page, "id", ""));
  const std::string title = text_or(page, "title", "");
  const std::string date = text_or(page, "date", "");
  const std::string start = text_or(page, "start", "09:00");
  const std::string end = text_or(page, "end", "");
  const std::string src_in = text_or(page, "src", "");
  // Any source other than the three named ones reads as 'other'.
  const std::string src =
      (src_in == "outlook" || src_in == "google" || src_in == "icloud") ? src_in : "other";

  json meta = json::object();
  meta["who"] = text_or(page, "who", "");

  auto starts = local_to_rfc3339(date, start, utc_offset);
  std::optional<std::string> ends;
  if (end.size() >= 4) ends = local_to_rfc3339(date, end, utc_offset);

  json record = json::object();
  record["id"] = id;
  record["title"] = base::cut_chars(title, kMeetingTitleChars);
  // A start that fails to convert falls back to now; an end shorter than 4 bytes, or one that
  // fails to convert, gives null.
  record["starts_at"] = starts ? *starts : std::string(now);
  record["ends_at"] = ends ? json(*ends) : json(nullptr);
  record["calendar_source"] = src;
  record["notes"] = std::string(kDesktopMetaPrefix) + dump_compact(meta);
  record["client_updated_at"] = now;
  copy_server_fields(record, cached);
  return record;
}

bool task_unchanged(const json& fresh, const json& cached) {
  return unchanged_on(fresh, cached, kTaskKeys, std::size(kTaskKeys));
}

bool meeting_unchanged(const json& fresh, const json& cached) {
  return unchanged_on(fresh, cached, kMeetingKeys, std::size(kMeetingKeys));
}

SyncBatch map_local_changes(CloudCache& cache, const std::optional<json>& tasks,
                            const std::optional<json>& meetings,
                            const std::optional<json>& settings, std::string_view now,
                            std::int32_t utc_offset, const std::optional<std::string>& account_id) {
  SyncBatch batch;
  // A null or absent list argument leaves that kind alone, with no deletions, unlike an argument
  // that lacks the list.
  if (tasks && !tasks->is_null())
    map_kind(*tasks, "tasks", cache.tasks, cache.shown_task_ids, batch.tasks, build_task,
             task_unchanged, now, utc_offset);
  if (meetings && !meetings->is_null())
    map_kind(*meetings, "meetings", cache.meetings, cache.shown_meeting_ids, batch.meetings,
             build_meeting, meeting_unchanged, now, utc_offset);

  if (settings && !settings->is_null() && account_id) {
    const std::string* theme = string_member(*settings, "theme");
    if (theme && (*theme == "light" || *theme == "auto" || *theme == "dark")) {
      const std::string* cached_theme =
          cache.profile ? string_member(*cache.profile, "theme") : nullptr;
      // The profile patch is queued only for a known theme that differs from the cached profile's,
      // and only with an account id of at least 8 bytes.
      if (!(cached_theme && *cached_theme == *theme) && account_id->size() >= 8) {
        json patch = json::object();
        patch["id"] = *account_id;
        patch["theme"] = *theme;
        patch["client_updated_at"] = now;
        batch.profile = std::move(patch);
      }
    }
  }
  return batch;
}

}  // namespace lumra::cloud
