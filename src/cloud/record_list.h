// How records enter and leave the mirror's lists: by their string `id`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/cloud_record.h"

namespace lumra::cloud {

// Inserts, replaces or removes by id: a record without a non-empty string id is dropped; one
// with a string `deleted_at` removes every record of its id and is not stored; otherwise it
// replaces the first record with its id in place, or is appended.
void upsert_record(std::vector<state::CloudRecord>& list, state::CloudRecord record);

// Removes every record whose `id` is a string equal to `id`; the rest keep their order.
void remove_records_with_id(std::vector<state::CloudRecord>& list, std::string_view id);

// A by-id index over one record list, for work that upserts or looks up many records at once
// (a pull, the local-changes mapping): each step costs O(1) instead of a scan of the list.
// Removed records leave a hole that is closed when the index finishes (or is destroyed), so
// the list must not be read by anyone else until then. Same results as the functions above.
// The index is a flat table of positions in the list (open addressing, linear probing); the
// ids themselves stay in the records.
class RecordIndex {
 public:
  explicit RecordIndex(std::vector<state::CloudRecord>& list);
  ~RecordIndex();
  RecordIndex(const RecordIndex&) = delete;
  RecordIndex& operator=(const RecordIndex&) = delete;

  // The first record of the list whose `id` is a string equal to `id`, or null.
  state::CloudRecord* find(std::string_view id);
  void upsert(state::CloudRecord record);
  void remove(std::string_view id);
  // Makes room in the list for `more` records beyond those in it, so that adding them moves
  // none.
  void reserve(std::size_t more);
  // Closes the holes left by removals; the index stays usable.
  void finish();

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;  // in the list; kEmpty for a free slot
  };
  static std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // The slot that holds `id`, or kEmpty.
  std::size_t slot_of(std::string_view id, std::size_t hash) const;
  void add(std::size_t hash, std::size_t position);
  void erase_slot(std::size_t slot);
  void resize_table(std::size_t entries);
  void rebuild();
  void compact() noexcept;

  std::vector<state::CloudRecord>& list_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
  std::vector<bool> dead_;
  std::size_t dead_count_ = 0;
  bool duplicates_ = false;  // the list came with several records of one id
};

}  // namespace lumra::cloud
