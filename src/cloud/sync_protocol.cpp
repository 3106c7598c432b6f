/*
 * Talks to the sync endpoint. A paged GET rebuilds the mirror from empty and a POST sends one
 * batch, and every failure becomes one of the fixed texts. A PullSession clears the mirror when it
 * is built and keeps one RecordIndex per list. It takes replies one by one, moving their records
 * in and following the cursor, and finish() closes the lists. pull_changes drives the session: it
 * peeks at each reply with next_cursor so the next request can start early, then checks that the
 * full read agrees with the peek.
 */
#include "cloud/sync_protocol.h"

#include <algorithm>
#include <utility>

#include "state/json_reader.h"
#include "state/json_util.h"

namespace lumra::cloud {

using nlohmann::json;
using state::CloudCache;
using state::CloudRecord;
using state::dump_compact;
using state::JsonReader;
using state::member;
using state::string_member;
using state::SyncPaging;
using state::SyncReply;

namespace {

void apply_list(const json& changes, const char* key, RecordIndex& index) {
  // A missing or non-array list is skipped. Each element goes through upsert, so records marked
  // deleted remove their id.
  const json* list = member(changes, key);
  if (!list || !list->is_array()) return;
  for (const auto& record : *list) index.upsert(CloudRecord(record));
}

// Moves a reply's records into the mirror's list. While more replies are due, the list first
// makes room for as many again from each of them (at most what a pull of full pages brings),
// so that it grows once rather than by copies page after page.
void move_list(std::vector<CloudRecord>& records, RecordIndex& index, int replies_left) {
  // Example: 200 records with 3 replies left reserves 800 more, capped at 200 × 30 = 6000. The
  // last reply reserves nothing.
  if (replies_left > 0) {
    std::size_t whole_pull = std::size_t{kPullPageLimit} * kPullMaxRequests;
    index.reserve(
        std::min(records.size() * (static_cast<std::size_t>(replies_left) + 1), whole_pull));
  }
  for (auto& record : records) index.upsert(std::move(record));
}

void apply_profile(const json& changes, CloudCache& mirror) {
  const json* profile = member(changes, "profile");
  // A profile that is not an object leaves the mirror's profile unchanged.
  if (profile && profile->is_object()) mirror.profile = *profile;
}

void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Letters, digits and * - . _ stay as they are, a space becomes '+', and every other byte
    // becomes %XX in upper case. For example, "a b/" becomes "a+b%2F", and each byte of a
    // multibyte character is escaped separately.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// No reply at all, or one too large to take in.
std::string send_failure_text(const base::SendError& error) {
  return std::string(error.too_large() ? text::kNotUnderstood : text::kNoConnection);
}

std::string bearer(std::string_view token) {
  return "Bearer " + std::string(token);
}

// The common part of reading a reply: what the body holds, or the failure text.
std::expected<void, std::string> read_reply(JsonReader& reader, const base::Response& reply,
                                            const char* fallback, SyncReply& body,
                                            bool known_json = false) {
  // The body is read first, so an unreadable body gives the not-understood text even on a 401. A
  // 401 is checked before the 2xx range, and other statuses use the body's error or the fallback.
  if (!reader.read_sync_reply(reply.body, body, known_json))
    return std::unexpected(std::string(text::kNotUnderstood));
  if (reply.status == 401) return std::unexpected(std::string(text::kSessionExpired));
  if (reply.status < 200 || reply.status > 299)
    return std::unexpected(body.error ? *body.error : std::string(fallback));
  return {};
}

}  // namespace

std::string server_error_text(const json& body, std::string_view fallback) {
  const std::string* error = string_member(body, "error");
  return error ? *error : std::string(fallback);
}

json build_sync_body(const SyncBatch& batch) {
  json changes = json::object();
  // Empty lists are left out rather than sent as [].
  if (!batch.tasks.empty()) changes["tasks"] = batch.tasks;
  if (!batch.meetings.empty()) changes["meetings"] = batch.meetings;
  if (!batch.focus_sessions.empty()) changes["focusSessions"] = batch.focus_sessions;
  if (batch.profile) changes["profile"] = *batch.profile;
  json body = json::object();
  body["changes"] = std::move(changes);
  return body;
}

void clear_cloud_records(CloudCache& mirror) {
  mirror.tasks.clear();
  mirror.meetings.clear();
  mirror.focus_sessions.clear();
  mirror.profile.reset();
}

void apply_pulled_changes(CloudCache& mirror, const json& changes) {
  {
    // Each index lives in its own block, so its destructor compacts that list before the next list
    // is touched.
    RecordIndex tasks(mirror.tasks);
    apply_list(changes, "tasks", tasks);
  }
  {
    RecordIndex meetings(mirror.meetings);
    apply_list(changes, "meetings", meetings);
  }
  {
    RecordIndex focus(mirror.focus_sessions);
    apply_list(changes, "focusSessions", focus);
  }
  apply_profile(changes, mirror);
}

std::string sync_url(std::string_view origin, const std::optional<std::string>& cursor) {
  std::string url(origin);
  url += "/api/v1/sync?limit=";
  url += std::to_string(kPullPageLimit);
  if (cursor) {
    url += "&cursor=";
    append_form_encoded(url, *cursor);
  }
  return url;
}

namespace {
CloudCache& cleared(CloudCache& mirror) {
  // Used in the initializer list because `mirror_` is initialized before the three indexes, which
  // then build on already-empty lists.
  clear_cloud_records(mirror);
  return mirror;
}
}  // namespace

PullSession::PullSession(CloudCache& mirror)
    : mirror_(cleared(mirror)),
      reader_(std::make_unique<JsonReader>()),
      reply_(std::make_unique<SyncReply>()),
      tasks_(mirror.tasks),
      meetings_(mirror.meetings),
      focus_sessions_(mirror.focus_sessions) {}

PullSession::~PullSession() = default;

std::expected<bool, std::string> PullSession::take_reply(const base::Response& reply) {
  SyncReply& body = *reply_;
  // The exchange clears `looked_at_` either way. Only the very reply that next_cursor found to be
  // JSON, compared by address, skips the JSON check.
  const bool known_json = std::exchange(looked_at_, nullptr) == &reply;
  if (auto read = read_reply(*reader_, reply, text::kPullFailed, body, known_json); !read)
    return std::unexpected(std::move(read.error()));
  ++replies_;
  // A reply that repeats the previous cursor ends the pull instead of requesting the same page
  // again.
  bool more = body.has_more && body.cursor && !(cursor_ && *cursor_ == *body.cursor);
  // Example: after the first reply `replies_` is 1, so 29 replies are left for reserving.
  int replies_left = more ? kPullMaxRequests - replies_ : 0;
  move_list(body.tasks, tasks_, replies_left);
  move_list(body.meetings, meetings_, replies_left);
  move_list(body.focus_sessions, focus_sessions_, replies_left);
  // Parsed without exceptions: an unparsable profile text yields a discarded value instead of
  // throwing.
  if (body.profile) mirror_.profile = json::parse(*body.profile, nullptr, false);
  if (!more) return false;
  // The cursor is kept only when another request is due, so cursor() then names that request.
  cursor_ = std::move(body.cursor);
  return true;
}

std::optional<std::string> PullSession::next_cursor(const base::Response& reply) {
  looked_at_ = nullptr;
  // A non-2xx reply gets no early look; take_reply reports its failure.
  if (reply.status < 200 || reply.status > 299) return std::nullopt;
  SyncPaging paging;
  if (!reader_->read_sync_paging(reply.body, paging)) return std::nullopt;
  looked_at_ = &reply;
  // Same conditions as take_reply's `more`, so both readings agree on a well-formed reply.
  if (!paging.has_more || !paging.cursor || (cursor_ && *cursor_ == *paging.cursor))
    return std::nullopt;
  return std::move(paging.cursor);
}

void PullSession::finish() {
  tasks_.finish();
  meetings_.finish();
  focus_sessions_.finish();
}

std::expected<void, std::string> take_push_reply(const base::Response& reply) {
  JsonReader reader;
  SyncReply body;
  if (auto read = read_reply(reader, reply, text::kPushFailed, body); !read) return read;
  // A reply that marks changes as rejected is a failure even with a 2xx status.
  if (body.rejected) return std::unexpected(std::string(text::kRejected));
  return {};
}

std::expected<void, std::string> pull_changes(const base::HttpClient& client,
                                              std::string_view origin, std::string_view token,
                                              CloudCache& mirror) {
  PullSession session(mirror);
  auto request_for = [&](const std::optional<std::string>& cursor) {
    base::Request request;
    request.method = "GET";
    request.url = sync_url(origin, cursor);
    request.headers.emplace_back("Authorization", bearer(token));
    return request;
  };
  auto reply = client.send(request_for(std::nullopt));
  for (int requests = 1;; ++requests) {
    if (!reply) return std::unexpected(send_failure_text(reply.error()));
    // When the reply certainly asks for another request, that request goes out first and is
    // under way while the reply is read in full.
    std::optional<std::string> next;
    // At the last allowed request there is no look ahead and no request started early.
    if (requests < kPullMaxRequests) next = session.next_cursor(*reply);
    std::unique_ptr<base::HttpTransfer> ahead;
    if (next) ahead = client.start(request_for(next));
    auto more = session.take_reply(*reply);
    if (!more) return std::unexpected(std::move(more.error()));
    // A started request whose cursor the full read does not confirm makes the pull fail.
    if (next && !(*more && session.cursor() == next))
      return std::unexpected(std::string(text::kNotUnderstood));  // the two readings disagree
    // The pull also stops successfully after 30 requests, even when the server reports more pages.
    if (!*more || requests == kPullMaxRequests) break;
    // The page is read: its memory takes the next one, which is likely as large.
    std::string room = std::move(reply->body);
    // Without an early request, the next one is sent now with the cursor take_reply stored.
    reply = ahead ? ahead->finish(std::move(room)) : client.send(request_for(session.cursor()));
  }
  // The early returns above skip this call, but the indexes' destructors still close the holes in
  // the lists.
  session.finish();
  return {};
}

std::expected<void, std::string> push_changes(const base::HttpClient& client,
                                              std::string_view origin, std::string_view token,
                                              const SyncBatch& batch) {
  // An empty batch succeeds without sending a request.
  if (batch.empty()) return {};
  base::Request request;
  request.method = "POST";
  request.url = std::string(origin) + "/api/v1/sync";
  request.headers.emplace_back("Authorization", bearer(token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_compact(build_sync_body(batch));
  auto reply = client.send(request);
  if (!reply) return std::unexpected(send_failure_text(reply.error()));
  return take_push_reply(*reply);
}

}  // namespace lumra::cloud
