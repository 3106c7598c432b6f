/*
 * Builds the two records the widgets write and upserts each into the cached list it belongs to,
 * returning the stored JSON. A toggle copies the first task with a matching string id, flips its
 * completion and stamps the completion or reopen times. A focus update copies the timer state into
 * the mirror's focus fields and derives a session record from it. The session id lives in the
 * mirror: an update that finds none makes one through new_id, and a finished session clears it so
 * the next update starts a fresh session.
 */
#include "cloud/widget_records.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

#include "cloud/record_list.h"
#include "state/json_util.h"

namespace lumra::cloud {

using nlohmann::json;
using state::as_int64;
using state::CloudCache;
using state::CloudRecord;
using state::JsonKind;
using state::member;
using state::RecordField;

std::expected<json, std::string> toggle_task_record(std::vector<CloudRecord>& tasks,
                                                    std::string_view id, std::string_view now) {
  const CloudRecord* found = nullptr;
  for (const auto& record : tasks) {
    // Only ids of string kind are compared, so a record with a numeric id never matches.
    if (record.kind(RecordField::id) == JsonKind::string && record.id() == id) {
      found = &record;
      break;
    }
  }
  if (!found) return std::unexpected(std::string(text::kTaskMissing));

  // The change is made on a copy; found points into tasks and is not read after upsert_record may
  // change that vector.
  json record = found->value();
  const json* completed = member(record, "completed");
  // A missing or non-boolean completed counts as not completed, so such a task becomes completed.
  bool was_completed = completed && completed->is_boolean() && completed->get<bool>();
  record["completed"] = !was_completed;
  record["client_updated_at"] = now;
  if (const json* version = member(record, "version")) {
    if (auto v = as_int64(*version)) record["base_version"] = *v;
  }
  // Reopening clears completed_at and stamps both reopen times; completing clears only
  // reopened_at, so explicit_reopen_at keeps its earlier value.
  if (was_completed) {
    record["completed_at"] = nullptr;
    record["reopened_at"] = now;
    record["explicit_reopen_at"] = now;
  } else {
    record["completed_at"] = now;
    record["reopened_at"] = nullptr;
  }
  upsert_record(tasks, CloudRecord(record));
  return record;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from the offset reached; an
  // error or zero return stops it.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof b) {
    // The fallback refills all 16 bytes, discarding any partial getrandom output.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The high nibble of byte 6 becomes the version 4 and the top two bits of byte 8 become 10: 0xAB
  // becomes 0x4B, 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

namespace {

std::int64_t clamp_minutes(std::int64_t minutes) {
  if (minutes < 1) return 1;
  if (minutes > 240) return 240;
  return minutes;
}

}  // namespace

json update_focus_session(CloudCache& mirror, bool running, std::int64_t left, std::int64_t total,
                          const std::optional<std::string>& task, std::string_view now,
                          const std::function<std::string()>& new_id) {
  if (mirror.focus_session_id.empty()) mirror.focus_session_id = new_id();
  const bool finished = !running && left <= 0;

  mirror.focus_running = running;
  mirror.focus_left = left < 0 ? 0 : left;
  mirror.focus_total = total < 1 ? 1 : total;
  mirror.focus_task = task;
  mirror.focus_finished = finished;

  std::int64_t planned;
  if (running) {
    // A running timer plans the whole minutes of total, rounded down: 1500000 ms gives 25, and
    // anything under a minute is clamped to 1.
    planned = clamp_minutes(total / 60000);
  } else {
    // focus_left is at least 0 here, so the division rounds up without overflow.
    std::int64_t l = mirror.focus_left;
    // A left of 90000 ms gives 1 + 1 = 2 minutes; a left of 0 gives 0, clamped to 1.
    planned = clamp_minutes(l / 60000 + (l % 60000 != 0 ? 1 : 0));
  }

  json record = json::object();
  record["id"] = mirror.focus_session_id;
  record["task_id"] = nullptr;
  record["started_at"] = now;
  record["ended_at"] = running ? json(nullptr) : json(now);
  record["phase"] = "work";
  record["planned_min"] = planned;
  record["completed"] = finished;
  record["client_updated_at"] = now;

  if (task) {
    for (const auto& t : mirror.tasks) {
      // Only the first task with this title is used; when its id is not a string, task_id stays
      // null.
      if (t.string_equals(RecordField::title, *task)) {
        if (t.kind(RecordField::id) == JsonKind::string) record["task_id"] = t.id();
        break;
      }
    }
  }

  // The record already holds the finished session's id; clearing it only makes the next update
  // start a new session.
  if (finished) mirror.focus_session_id.clear();
  upsert_record(mirror.focus_sessions, CloudRecord(record));
  return record;
}

}  // namespace lumra::cloud
