// The sync endpoint: the paged pull into a fresh mirror and the push of one batch, with the
// texts every failure becomes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/record_list.h"
#include "state/cloud_cache.h"
#include "base/http_client.h"

namespace lumra::state {
class JsonReader;
struct SyncReply;
}  // namespace lumra::state

namespace lumra::cloud {

// The changes of one push.
struct SyncBatch {
  std::vector<nlohmann::json> tasks;
  std::vector<nlohmann::json> meetings;
  std::vector<nlohmann::json> focus_sessions;
  std::optional<nlohmann::json> profile;

  bool empty() const {
    return tasks.empty() && meetings.empty() && focus_sessions.empty() && !profile;
  }
};

namespace text {
inline constexpr char kNoConnection[] = "ما في اتصال بسحابة لومرا";
inline constexpr char kNotUnderstood[] = "رد السحابة غير مفهوم";
inline constexpr char kSessionExpired[] = "انتهت الجلسة. ادخل مرة ثانية";
inline constexpr char kPullFailed[] = "تعذر سحب بيانات لومرا";
inline constexpr char kPushFailed[] = "ما انحفظ التغيير على السحابة";
inline constexpr char kRejected[] = "السحابة رفضت بعض التغييرات";
}  // namespace text

inline constexpr int kPullPageLimit = 200;
inline constexpr int kPullMaxRequests = 30;

// The body's `error` when it is a string (even empty), else the fallback.
std::string server_error_text(const nlohmann::json& body, std::string_view fallback);

// {"changes": {...}} with only the non-empty lists and the profile when there is one.
nlohmann::json build_sync_body(const SyncBatch& batch);

// Empties the three record lists and the profile; nothing else.
void clear_cloud_records(state::CloudCache& mirror);

// Merges the `changes` value of one pull reply into the mirror.
void apply_pulled_changes(state::CloudCache& mirror, const nlohmann::json& changes);

// The sync endpoint's URL: `limit` 200 and, when given, `cursor` (form-encoded).
std::string sync_url(std::string_view origin, const std::optional<std::string>& cursor);

// One pull, reply by reply. Clears the mirror's records on construction and keeps by-id indexes
// of its lists until finish(), so that every record of every page is merged in O(1). Replies
// are read without trees: each record is kept as its own text.
class PullSession {
 public:
  explicit PullSession(state::CloudCache& mirror);
  ~PullSession();

  // The cursor to send with the next request (none for the first).
  const std::optional<std::string>& cursor() const { return cursor_; }
  // Reads one reply: an error text, or whether another request is due (its cursor is then
  // cursor()).
  std::expected<bool, std::string> take_reply(const base::Response& reply);
  // A quick look at a reply before it is taken: the cursor of the next request when take_reply
  // will certainly read the reply and ask for another request with it; none when it will not,
  // or when only reading it in full tells. A reply that the look finds to be JSON is not
  // checked again when take_reply reads it next, unchanged.
  std::optional<std::string> next_cursor(const base::Response& reply);
  // Closes the lists; the mirror may be read afterwards.
  void finish();

 private:
  state::CloudCache& mirror_;
  std::unique_ptr<state::JsonReader> reader_;  // keeps its buffers from page to page
  std::unique_ptr<state::SyncReply> reply_;    // and so do the lists of each reply
  int replies_ = 0;
  RecordIndex tasks_;
  RecordIndex meetings_;
  RecordIndex focus_sessions_;
  std::optional<std::string> cursor_;
  const base::Response* looked_at_ = nullptr;  // found to be JSON by next_cursor
};

// Reads one push reply: success, or the text of its failure.
std::expected<void, std::string> take_push_reply(const base::Response& reply);

// The paged GET into `mirror` (at most 30 requests); the mirror is only usable on success.
std::expected<void, std::string> pull_changes(const base::HttpClient& client,
                                              std::string_view origin, std::string_view token,
                                              state::CloudCache& mirror);

// The POST of one batch; an empty batch succeeds without a request.
std::expected<void, std::string> push_changes(const base::HttpClient& client,
                                              std::string_view origin, std::string_view token,
                                              const SyncBatch& batch);

}  // namespace lumra::cloud
