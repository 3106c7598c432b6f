// Feeds arbitrary replies (status and body) to the pull and the push, then builds the page
// views from whatever the pull left in the mirror, as parts and as one text (the snapshot and
// today's plan alike). The mirror must stay
// well formed: only objects with a non-empty string id, each id once, no deletions stored, and each
// record's text must read back to what was filed. The reader must accept exactly what the tree
// parser accepts within the nesting limit, its quick look at the paging must never vouch for a
// reply that it refuses, and a reply it vouched for must read the same without its checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cloud/page_views.h"
#include "cloud/results.h"
#include "cloud/sync_protocol.h"
#include "state/json_reader.h"
#include "state/json_util.h"

namespace {

using nlohmann::json;

constexpr long kStatuses[] = {200, 201, 204, 299, 300, 302, 400, 401, 403, 404, 500, 503};

void check_list(const std::vector<lumra::state::CloudRecord>& list) {
  std::unordered_set<std::string> seen;
  for (const auto& filed : list) {
    json record = filed.value();
    if (!record.is_object()) __builtin_trap();
    if (record["id"] != filed.id()) __builtin_trap();
    auto id = record.find("id");
    if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      __builtin_trap();
    if (!seen.insert(id->get<std::string>()).second) __builtin_trap();
    auto deleted = record.find("deleted_at");
    if (deleted != record.end() && deleted->is_string()) __builtin_trap();
  }
}

bool same_records(const std::vector<lumra::state::CloudRecord>& a,
                  const std::vector<lumra::state::CloudRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].text() != b[i].text() || a[i].id() != b[i].id()) return false;
    for (std::size_t f = 0; f < lumra::state::kRecordFieldCount; ++f) {
      const auto& x = a[i].field(static_cast<lumra::state::RecordField>(f));
      const auto& y = b[i].field(static_cast<lumra::state::RecordField>(f));
      if (x.kind != y.kind || x.escaped != y.escaped || x.begin != y.begin || x.size != y.size)
        return false;
    }
  }
  return true;
}

bool same_reading(const lumra::state::SyncReply& a, const lumra::state::SyncReply& b) {
  return a.object == b.object && same_records(a.tasks, b.tasks) &&
         same_records(a.meetings, b.meetings) && same_records(a.focus_sessions, b.focus_sessions) &&
         a.profile == b.profile && a.has_more == b.has_more && a.cursor == b.cursor &&
         a.error == b.error && a.rejected == b.rejected;
}

}  // namespace

// Input: replies separated by a 0 byte; the first byte of each chooses its status.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  lumra::state::CloudCache mirror;
  bool failed = false;
  {
    lumra::cloud::PullSession session(mirror);
    for (int requests = 0; requests < lumra::cloud::kPullMaxRequests && !input.empty();
         ++requests) {
      std::size_t end = input.find('\0');
      std::string_view part = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      base::Response reply;
      reply.status = part.empty()
                         ? 200
                         : kStatuses[static_cast<unsigned char>(part[0]) % std::size(kStatuses)];
      reply.body = std::string(part.empty() ? part : part.substr(1));

      json tree = json::parse(reply.body, nullptr, false);
      bool tree_reads = !tree.is_discarded() && lumra::state::depth_within(tree);
      if (lumra::state::JsonReader().valid(reply.body) != tree_reads) __builtin_trap();
      // The quick look at the paging never vouches for a reply that the full reading refuses,
      // and reads the paging as it does.
      lumra::state::SyncPaging paging;
      if (lumra::state::JsonReader().read_sync_paging(reply.body, paging)) {
        lumra::state::SyncReply full;
        if (!lumra::state::JsonReader().read_sync_reply(reply.body, full) || !full.object ||
            full.has_more != paging.has_more || full.cursor != paging.cursor)
          __builtin_trap();
        // Read again without checking what the look has checked: the same reading.
        lumra::state::SyncReply known;
        if (!lumra::state::JsonReader().read_sync_reply(reply.body, known, true) ||
            !same_reading(full, known))
          __builtin_trap();
      }
      auto next = session.next_cursor(reply);

      auto pushed = lumra::cloud::take_push_reply(reply);
      if (!pushed && pushed.error().empty() && reply.status >= 200 && reply.status <= 299)
        __builtin_trap();

      auto more = session.take_reply(reply);
      if (next && !(more && *more && session.cursor() == next)) __builtin_trap();
      if (!more) {
        failed = true;
        break;
      }
      if (!*more) break;
    }
    if (!failed) session.finish();
  }
  check_list(mirror.tasks);
  check_list(mirror.meetings);
  check_list(mirror.focus_sessions);
  if (mirror.profile && !mirror.profile->is_object()) __builtin_trap();

  for (std::int32_t offset : {0, 10800, -18000}) {
    lumra::state::CloudCache copy = mirror;
    auto snapshot = lumra::cloud::build_snapshot(mirror, "2025-03-07", offset);
    // The text written in one piece is the parts' text, with the same ids shown.
    if (lumra::cloud::build_snapshot_text(copy, "2025-03-07", offset) !=
            lumra::cloud::to_json_text(snapshot) ||
        copy.shown_task_ids != mirror.shown_task_ids ||
        copy.shown_meeting_ids != mirror.shown_meeting_ids)
      __builtin_trap();
    if (lumra::cloud::build_today_text(mirror, "2025-03-07", offset, "10:00") !=
        lumra::cloud::to_json_text(
            lumra::cloud::build_today_payload(mirror, "2025-03-07", offset, "10:00")))
      __builtin_trap();
  }
  return 0;
}
