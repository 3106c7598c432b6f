/*
 * Implements JsonReader over the checking walk. Each reader copies the text into a padded buffer
 * owned by Impl and runs simdjson's on-demand parser over it once, handing root members to per-key
 * handlers that note spans (offsets from a base pointer) or copy strings. read_sync_paging instead
 * parses a tree with a parser made on first use. When it succeeds, read_sync_reply can be called
 * with known_json to skip the per-value checks. Record and meta keys map to array indices through
 * record_field_of and meta_field_of, which are checked against their name tables at compile time.
 */
#include "state/json_reader.h"

#include <algorithm>

#include "state/json_util.h"
#include "state/json_walk.h"

namespace lumra::state {
namespace {

// The walk is this reader's own vocabulary.
using namespace walk;

// Returns the RecordField index of a key, or -1. The key's length, and sometimes one letter,
// narrow it to a single candidate, and one comparison with kRecordFieldNames confirms it. For
// example, an 8-character key starting with 'p' is compared only with the priority name, so an
// unknown key of a known length still gives -1.
constexpr int record_field_of(std::string_view key) {
  // Told apart by length and first letter, then compared once.
  RecordField f;
  switch (key.size()) {
    case 2:
      f = RecordField::id;
      break;
    case 5:
      f = key[0] == 't' ? RecordField::title : RecordField::notes;
      break;
    case 7:
      f = RecordField::ends_at;
      break;
    case 8:
      if (key[0] == 'p') {
        f = RecordField::priority;
      } else if (key[4] == 'd') {
        f = RecordField::due_date;
      } else {
        f = RecordField::due_time;
      }
      break;
    case 9:
      f = key[0] == 'c' ? RecordField::completed : RecordField::starts_at;
      break;
    case 10:
      f = RecordField::deleted_at;
      break;
    case 12:
      f = RecordField::duration_min;
      break;
    case 15:
      f = RecordField::calendar_source;
      break;
    default:
      return -1;
  }
  auto i = static_cast<std::size_t>(f);
  // This comparison is the only thing that rejects unknown keys, so every switch branch may guess
  // freely.
  return kRecordFieldNames[i] == key ? static_cast<int>(i) : -1;
}

// A linear scan is enough for the five meta names.
constexpr int meta_field_of(std::string_view key) {
  for (std::size_t i = 0; i < kMetaFieldCount; ++i)
    if (kMetaFieldNames[i] == key) return static_cast<int>(i);
  return -1;
}

// Each name of the tables reads as its own field.
template <std::size_t N>
constexpr bool reads_back(const std::string_view (&names)[N], int (*field_of)(std::string_view)) {
  for (std::size_t i = 0; i < N; ++i)
    if (field_of(names[i]) != static_cast<int>(i)) return false;
  return true;
}
// Compilation fails if the switch or the scan ever maps a table name to a different index, for
// example after a field is added to the enum but not to the switch.
static_assert(reads_back(kRecordFieldNames, record_field_of));
static_assert(reads_back(kMetaFieldNames, meta_field_of));

// The members of a record object at `level`, places taken from `base`.
bool read_record_object(od::object object, std::size_t level, const char* base,
                        RecordFields& fields, bool checked = true) {
  // Checked before any member is read, so a record nested too deeply is refused without walking
  // it. A repeated key overwrites the earlier span, so the last one wins.
  if (level > kMaxJsonDepth) return false;
  return each_member(object, [&](std::string_view key, od::value value) {
    int which = record_field_of(key);
    if (which < 0) return pass_value(value, level + 1, checked);
    JsonSpan span;
    if (!note_member(value, level + 1, base, span, checked)) return false;
    fields[static_cast<std::size_t>(which)] = span;
    return true;
  });
}

// A record in a reply: its own text and what it holds.
bool read_reply_record(od::value value, std::vector<CloudRecord>& out, bool checked) {
  od::json_type type;
  if (value.type().get(type)) return false;
  // Level 4 counts root, changes, list and record. Non-object elements are only passed over and
  // never added to out.
  if (type != od::json_type::object) return pass_value(value, 4, checked);
  // One walk: the record's text runs from its `{` to the token that follows its `}`, where
  // the parser stands once the object has been read.
  const char* begin = value.raw_json_token().data();
  od::object object;
  if (value.get_object().get(object)) return false;
  RecordFields fields{};
  if (!read_record_object(object, 4, begin, fields, checked)) return false;
  const char* end;
  if (value.current_location().get(end)) return false;
  // The current location is the token after the closing brace, so trimmed drops the white space in
  // between. Given "{}  ,", raw is "{}".
  std::string_view raw = trimmed(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  out.emplace_back(raw, fields);
  return true;
}

bool read_record_list(od::value value, std::vector<CloudRecord>& out, bool checked) {
  // Clearing here makes a repeated list member replace the earlier one.
  out.clear();
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::array) return pass_value(value, 3, checked);
  od::array array;
  if (value.get_array().get(array)) return false;
  for (auto element : array) {
    od::value record;
    if (std::move(element).get(record)) return false;
    if (!read_reply_record(record, out, checked)) return false;
  }
  return true;
}

bool read_changes(od::value value, const char* base, SyncReply& out, bool checked) {
  // Everything read from an earlier changes member is dropped, so only the last one counts, as
  // SyncReply documents.
  out.tasks.clear();
  out.meetings.clear();
  out.focus_sessions.clear();
  out.profile.reset();
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return pass_value(value, 2, checked);
  od::object object;
  if (value.get_object().get(object)) return false;
  return each_member(object, [&](std::string_view key, od::value member) {
    if (key == "tasks") return read_record_list(member, out.tasks, checked);
    if (key == "meetings") return read_record_list(member, out.meetings, checked);
    if (key == "focusSessions") return read_record_list(member, out.focus_sessions, checked);
    if (key == "profile") {
      JsonSpan span;
      // A profile is always fully checked and gets a container place, whatever `checked` says, so
      // its span covers the whole object text that is copied out.
      bool ok = read_member(member, 3, base, span, true);
      if (span.kind == JsonKind::object)
        out.profile = std::string(base + span.begin, span.size);
      else
        out.profile.reset();
      return ok;
    }
    return pass_value(member, 3, checked);
  });
}

}  // namespace

struct JsonReader::Impl {
  od::parser parser;
  // The tree parser for the quick look, made at its first use. It checks the whole text as
  // strictly as the walk does, and within the same nesting limit (it refuses what nests deeper
  // than its max_depth, as the walk does above kMaxJsonDepth), but it refuses some texts that
  // the walk takes: numbers past 64 bits or with exponents too long for it, a byte-order mark.
  std::unique_ptr<simdjson::dom::parser> tree;
  std::string buffer;  // the text being read, with the parser's padding behind it
  // The number of byte-order-mark bytes removed, 0 or 3. read_record and read_meta subtract it
  // from the buffer start so that spans are offsets in the caller's text.
  std::size_t skipped = 0;

  void copy_in(std::string_view text) {
    skipped = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark, as the tree parser
    text.remove_prefix(skipped);
    // Reserving first keeps the capacity at least size plus padding, which iterate receives as the
    // allocated length.
    buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(text);
  }

  bool load(std::string_view text, od::document& doc) {
    copy_in(text);
    return !parser.iterate(buffer.data(), buffer.size(), buffer.capacity()).get(doc);
  }

  bool load_tree(std::string_view text, simdjson::dom::element& root) {
    if (!tree) tree = std::make_unique<simdjson::dom::parser>();
    // A BOM makes this return false, which tells nothing; read_sync_reply, which skips the mark,
    // then decides.
    if (text.starts_with("\xEF\xBB\xBF")) return false;  // the walk decides
    copy_in(text);
    if (tree->capacity() < buffer.size() || tree->max_depth() != kMaxJsonDepth) {
      // Reallocates only when the buffer outgrew the parser or its depth differs. std::max keeps
      // the capacity from shrinking, so repeated pages do not reallocate.
      if (tree->allocate(std::max(buffer.size(), tree->capacity()), kMaxJsonDepth)) return false;
    }
    // The buffer is already padded, so the parser is told not to copy it.
    return !tree->parse(buffer.data(), buffer.size(), false).get(root);
  }
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

bool JsonReader::valid(std::string_view text) {
  od::document doc;
  if (!impl_->load(text, doc)) return false;
  bool is_object;
  return read_root(doc, impl_->buffer, is_object,
                   [](std::string_view, od::value value) { return check_value(value, 2); });
}

void SyncReply::clear() {
  object = false;
  tasks.clear();
  meetings.clear();
  focus_sessions.clear();
  profile.reset();
  has_more = false;
  cursor.reset();
  error.reset();
  rejected = false;
}

bool JsonReader::read_sync_reply(std::string_view text, SyncReply& out, bool known_json) {
  out.clear();
  od::document doc;
  if (!impl_->load(text, doc)) return false;
  const char* base = impl_->buffer.data();
  // Only pass_value honours `checked`; hasMore, cursor, error and profile are read in full either
  // way.
  const bool checked = !known_json;
  std::string scratch;
  return read_root(doc, impl_->buffer, out.object, [&](std::string_view key, od::value value) {
    if (key == "changes") return read_changes(value, base, out, checked);
    JsonSpan span;
    if (key == "hasMore") {
      if (!read_member(value, 2, base, span)) return false;
      out.has_more = span.kind == JsonKind::boolean_true;
      return true;
    }
    if (key == "cursor" || key == "error") {
      // scratch gets the unescaped string content, used only when the value turns out to be a
      // string; any other kind resets the slot.
      if (!read_member(value, 2, base, span, false, &scratch)) return false;
      auto& slot = key == "cursor" ? out.cursor : out.error;
      if (span.kind == JsonKind::string)
        slot = scratch;
      else
        slot.reset();
      return true;
    }
    if (key == "rejected") {
      od::json_type type;
      if (value.type().get(type)) return false;
      // Reset first so a later rejected member replaces an earlier one; any element at all makes
      // it true.
      out.rejected = false;
      if (type != od::json_type::array) return pass_value(value, 2, checked);
      od::array array;
      if (value.get_array().get(array)) return false;
      for (auto element : array) {
        od::value item;
        if (std::move(element).get(item) || !pass_value(item, 3, checked)) return false;
        out.rejected = true;
      }
      return true;
    }
    return pass_value(value, 2, checked);
  });
}

bool JsonReader::read_sync_paging(std::string_view text, SyncPaging& out) {
  out = SyncPaging{};
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (!impl_->load_tree(text, root) || root.get_object().get(object)) return false;
  // Later duplicates overwrite earlier ones, matching what read_sync_reply keeps. A non-boolean
  // hasMore reads as false, and a non-string cursor as none.
  for (auto [key, value] : object) {
    if (key == "hasMore") {
      bool more = false;
      out.has_more = !value.get_bool().get(more) && more;
    } else if (key == "cursor") {
      std::string_view cursor;
      if (value.get_string().get(cursor))
        out.cursor.reset();
      else
        out.cursor = std::string(cursor);
    }
  }
  return true;
}

bool JsonReader::read_record(std::string_view text, RecordFields& fields) {
  fields = RecordFields{};
  od::document doc;
  if (!impl_->load(text, doc)) return false;
  od::json_type type;
  if (doc.type().get(type)) return false;
  // For a non-object root the handler is never called; read_root only checks the value and that
  // nothing follows, leaving fields empty.
  if (type != od::json_type::object) {
    bool is_object;
    return read_root(doc, impl_->buffer, is_object,
                     [](std::string_view, od::value) { return false; });
  }
  od::object object;
  if (doc.get_object().get(object)) return false;
  if (!read_record_object(object, 1, impl_->buffer.data() - impl_->skipped, fields)) return false;
  // The walk stops at the closing brace, so this refuses trailing text such as a second value.
  return at_end(doc);
}

bool JsonReader::read_meta(std::string_view text, MetaFields& fields) {
  fields = MetaFields{};
  od::document doc;
  if (!impl_->load(text, doc)) return false;
  const char* base = impl_->buffer.data() - impl_->skipped;  // places in `text`
  bool is_object;
  return read_root(doc, impl_->buffer, is_object, [&](std::string_view key, od::value value) {
    int which = meta_field_of(key);
    // Unknown members are still checked, so invalid JSON anywhere fails the read.
    if (which < 0) return check_value(value, 2);
    return read_member(value, 2, base, fields[static_cast<std::size_t>(which)],
                       which == static_cast<int>(MetaField::subs));
  });
}
}  // namespace lumra::state
