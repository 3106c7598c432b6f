// Arbitrary page JSON for the three day records of cloud_apply_local, mapped twice against a
// mirror (the second call sees the first call's shown ids and upserts), with the records
// then read back into page views.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/local_changes.h"
#include "cloud/page_views.h"
#include "cloud/results.h"
#include "cloud/sync_protocol.h"

namespace {

using nlohmann::json;

std::optional<json> part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return json(std::string(text));  // a text value instead
  return value;
}

lumra::state::CloudCache seeded_mirror() {
  lumra::state::CloudCache mirror;
  mirror.tasks.emplace_back(json::parse(
      R"({"id":"task-0001","title":"x","completed":true,"due_date":"2025-03-07","due_time":"09:00",)"
      R"("duration_min":30,"priority":1,"version":3,"workspace_id":"w",)"
      R"("notes":"lumra-desktop:{\"cal\":\"\",\"person\":null,\"project\":\"\",\"subs\":[]}"})"));
  mirror.tasks.emplace_back(
      json::parse(R"({"id":"desktop-t1","due_date":"2025-03-07","version":1.5})"));
  mirror.meetings.emplace_back(json::parse(
      R"({"id":"meet-0001","title":"m","starts_at":"2025-03-07T09:00:00Z","ends_at":null,"calendar_source":"google"})"));
  mirror.profile = json::parse(R"({"theme":"dark"})");
  lumra::cloud::build_snapshot(mirror, "2025-03-07", 0);
  return mirror;
}

void check_batch(const lumra::cloud::SyncBatch& batch) {
  for (const auto* list : {&batch.tasks, &batch.meetings}) {
    for (const auto& record : *list) {
      if (!record.is_object() || !record.contains("id") || !record["id"].is_string())
        __builtin_trap();
    }
  }
  (void)lumra::cloud::build_sync_body(batch).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Input: tasks, meetings and settings as JSON texts separated by 0 bytes; the first byte
// chooses the offset.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::int32_t kOffsets[] = {0, 10800, -16200, 86399, -86400, 20700};
  std::int32_t offset = kOffsets[data[0] % std::size(kOffsets)];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<json> args[3];
  for (auto& arg : args) {
    std::size_t end = input.find('\0');
    arg = part(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }

  lumra::state::CloudCache mirror = seeded_mirror();
  for (int round = 0; round < 2; ++round) {
    auto batch = lumra::cloud::map_local_changes(
        mirror, args[0], args[1], args[2], "2025-03-07T10:00:00.000Z", offset,
        round ? std::optional<std::string>() : std::string("acct-12345678"));
    check_batch(batch);
  }
  (void)lumra::cloud::to_json_text(lumra::cloud::build_snapshot(mirror, "2025-03-07", offset));
  (void)lumra::cloud::to_json_text(
      lumra::cloud::build_today_payload(mirror, "2025-03-07", offset, "08:00"));
  return 0;
}
