// One cloud record as the mirror keeps it: its JSON text, the id it is filed under, and where
// the members that the views read lie in that text. No tree is kept; the whole value is read
// again only when a record is changed or sent back as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumra::state {

// What a JSON value is, as the reader saw it.
enum class JsonKind : std::uint8_t {
  none,  // no such member
  null,
  boolean_false,
  boolean_true,
  number,
  string,
  array,
  object,
};

// A value inside the text it was read from: its kind and its raw token (a string with its
// quotes, a number as written). Containers carry a place only where the reader was asked for it.
struct JsonSpan {
  JsonKind kind = JsonKind::none;
  bool escaped = false;  // a string token holding a backslash escape
  std::uint32_t begin = 0;
  std::uint32_t size = 0;

  std::string_view in(std::string_view text) const { return text.substr(begin, size); }
};

// The members of a record that the mirror and the views read; the last of repeated keys counts.
enum class RecordField : std::uint8_t {
  id,
  deleted_at,
  title,
  due_date,
  due_time,
  duration_min,
  completed,
  notes,
  priority,
  starts_at,
  ends_at,
  calendar_source,
};
inline constexpr std::size_t kRecordFieldCount = 12;
static_assert(static_cast<std::size_t>(RecordField::calendar_source) + 1 == kRecordFieldCount);
// The members' names, in the order of RecordField (the reader checks both as it is compiled).
inline constexpr std::string_view kRecordFieldNames[kRecordFieldCount] = {
    "id",        "deleted_at", "title",    "due_date",  "due_time", "duration_min",
    "completed", "notes",      "priority", "starts_at", "ends_at",  "calendar_source"};
using RecordFields = std::array<JsonSpan, kRecordFieldCount>;

// The string a raw string token (with its quotes, already checked) stands for.
std::string unescape_json_string(std::string_view token);
// The same into `out`, which keeps its room.
void unescape_json_string_into(std::string& out, std::string_view token);
// Appends a raw string token as the JSON writer writes that string: the token itself when it
// holds no escape, else the string escaped again the writer's way.
void append_json_string(std::string& out, std::string_view token, bool escaped);

// A record lives in one allocation of its own (what was read of it, then its text) that never
// moves: a list of records holds only pointers, so growing, reordering or swapping lists moves
// no record. A record that was moved from may only be assigned to or destroyed.
class CloudRecord {
 public:
  // A record built here (or given by a test): kept as its compact text.
  explicit CloudRecord(const nlohmann::json& value);
  // A record as the reader found it in a reply: its text (copied) and what was read from it.
  CloudRecord(std::string_view text, const RecordFields& fields);
  CloudRecord(const CloudRecord& other);
  CloudRecord& operator=(const CloudRecord& other);
  CloudRecord(CloudRecord&&) noexcept = default;
  CloudRecord& operator=(CloudRecord&&) noexcept = default;
  ~CloudRecord() = default;

  // The `id` when it is a string, else empty.
  std::string_view id() const { return {chars() + block_->id_begin, block_->id_size}; }
  // A string `deleted_at`.
  bool is_deletion() const { return field(RecordField::deleted_at).kind == JsonKind::string; }
  std::string_view text() const { return {chars(), block_->text_size}; }
  // The whole record as a tree, for changing or sending it.
  nlohmann::json value() const;

  const JsonSpan& field(RecordField f) const { return block_->fields[static_cast<std::size_t>(f)]; }
  JsonKind kind(RecordField f) const { return field(f).kind; }
  std::string_view raw(RecordField f) const { return field(f).in(text()); }
  // The member's text when it is a string.
  std::optional<std::string> string_field(RecordField f) const;
  // True when the member is a string equal to `s`.
  bool string_equals(RecordField f, std::string_view s) const;
  // The member when it is an integer (no fraction, no exponent) within signed 64 bits.
  std::optional<std::int64_t> int64_field(RecordField f) const;
  // True when the member is an integer greater than 0 (any size the reader keeps as integer).
  bool positive_integer(RecordField f) const;

  friend bool operator==(const CloudRecord& a, const CloudRecord& b) {
    return a.text() == b.text() || a.value() == b.value();
  }
  friend std::ostream& operator<<(std::ostream& os, const CloudRecord& r) { return os << r.text(); }

 private:
  // Followed in the same allocation by the text and, when the id is escaped in the text, by
  // the id itself; an unescaped id is read in place.
  struct Block {
    RecordFields fields;
    std::uint32_t text_size;
    std::uint32_t id_begin;  // in the characters after the block
    std::uint32_t id_size;
  };
  struct Free {
    void operator()(Block* block) const noexcept;
  };
  static std::unique_ptr<Block, Free> make(std::string_view text, const RecordFields& fields);
  const char* chars() const { return reinterpret_cast<const char*>(block_.get()) + sizeof(Block); }

  std::unique_ptr<Block, Free> block_;
};

}  // namespace lumra::state
