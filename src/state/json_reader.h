// Reads JSON from outside without building trees: simdjson's on-demand parser, walked so that
// every value is checked. It accepts exactly what the tree parser accepts (RFC 8259, a UTF-8
// byte-order mark at the start skipped) and refuses nesting deeper than kMaxJsonDepth as soon
// as it reaches it, however deep the text goes on.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/cloud_record.h"

namespace lumra::state {

// What the sync protocol reads of one reply.
struct SyncReply {
  bool object = false;  // the body is an object
  // The records of the last `changes` member when it is an object; elements that are no
  // objects are left out. In the order of the reply.
  std::vector<CloudRecord> tasks;
  std::vector<CloudRecord> meetings;
  std::vector<CloudRecord> focus_sessions;
  std::optional<std::string> profile;  // text of the last `profile` when it is an object
  bool has_more = false;               // the last `hasMore` is true
  std::optional<std::string> cursor;   // the last `cursor` when it is a string
  std::optional<std::string> error;    // the last `error` when it is a string
  bool rejected = false;               // the last `rejected` is an array with an element

  // Back to the state of a fresh reply; the lists keep their room.
  void clear();
};

// What decides whether a pull goes on after a reply.
struct SyncPaging {
  bool has_more = false;              // the last `hasMore` is true
  std::optional<std::string> cursor;  // the last `cursor` when it is a string
};

// The members of the desktop meta object that the views read.
enum class MetaField : std::uint8_t { project, person, cal, subs, who };
inline constexpr std::size_t kMetaFieldCount = 5;
static_assert(static_cast<std::size_t>(MetaField::who) + 1 == kMetaFieldCount);
// The members' names, in the order of MetaField (the reader checks both as it is compiled).
inline constexpr std::string_view kMetaFieldNames[kMetaFieldCount] = {"project", "person", "cal",
                                                                      "subs", "who"};
using MetaFields = std::array<JsonSpan, kMetaFieldCount>;

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // True when the text is one JSON value within the nesting limit.
  bool valid(std::string_view text);
  // Reads a reply of the sync endpoint into `out`, cleared first; false when it is not JSON.
  // `known_json`: read_sync_paging has vouched for this very text, so its values are not checked
  // again, only read; the outcome is the same.
  bool read_sync_reply(std::string_view text, SyncReply& out, bool known_json = false);
  // A quick first look at a sync reply, a few times faster than read_sync_reply: true only when
  // the text is certainly one that read_sync_reply takes, with an object at its root; `out` then
  // holds what that will read of the paging members. False tells nothing: only reading the
  // reply in full says whether it is JSON.
  bool read_sync_paging(std::string_view text, SyncPaging& out);
  // Reads one record; false when it is not JSON. A value that is no object gives no members.
  bool read_record(std::string_view text, RecordFields& fields);
  // Reads the meta text after the notes prefix; false when it is not JSON. Spans are places in
  // `text`; `subs` also when it is a container.
  bool read_meta(std::string_view text, MetaFields& fields);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumra::state
