/*
 * Keeps the mirror's record lists keyed by their string `id`, either through plain scans of the
 * vector or through RecordIndex, a linear-probing table of positions in a list that it borrows by
 * reference. RecordIndex indexes only the first record of each id when it is built. Its upserts
 * replace that record in place or append a new one and index it. Its removals only mark records
 * dead in `dead_` and free their slot, so every stored position stays valid. Compaction later
 * squeezes dead records out in order and clears the table; finish() then rebuilds the table, while
 * the destructor does not.
 */
#include "cloud/record_list.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace lumra::cloud {

using state::CloudRecord;
using state::JsonKind;
using state::RecordField;

namespace {
bool has_string_id(const CloudRecord& r) {
  return r.kind(RecordField::id) == JsonKind::string;
}
}  // namespace

void remove_records_with_id(std::vector<CloudRecord>& list, std::string_view id) {
  std::erase_if(list, [&](const CloudRecord& r) { return has_string_id(r) && r.id() == id; });
}

void upsert_record(std::vector<CloudRecord>& list, CloudRecord record) {
  const std::string_view id = record.id();
  // Records without an id are dropped, whatever else they hold.
  if (id.empty()) return;
  if (record.is_deletion()) {
    remove_records_with_id(list, id);
    return;
  }
  // This scan compares ids without has_string_id, so it can match a record whose `id` is not a
  // string. `id` views the incoming record's own text, so it is not read again once the record is
  // moved.
  for (auto& existing : list) {
    if (existing.id() == id) {
      existing = std::move(record);
      return;
    }
  }
  list.push_back(std::move(record));
}

RecordIndex::RecordIndex(std::vector<CloudRecord>& list) : list_(list) {
  rebuild();
}

RecordIndex::~RecordIndex() {
  // Only closes holes; the table is not rebuilt because nothing uses it afterwards.
  compact();
}

std::size_t RecordIndex::slot_of(std::string_view id, std::size_t hash) const {
  // Relies on the table having at least 16 slots and at least one free slot, which the sizing rule
  // keeps; otherwise the probe would never stop.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == kEmpty) return kEmpty;
    // The stored hash is compared first, so most other entries are rejected without reading a
    // record's id.
    if (slot.hash == hash && list_[slot.position].id() == id) return i;
  }
}

void RecordIndex::resize_table(std::size_t entries) {
  // The table is sized to at least twice the entries: for 20 entries the size goes 16, 32, 64.
  std::size_t size = 16;
  while (size < 2 * entries) size *= 2;
  // The table only grows; a smaller need keeps the current table.
  if (size <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  const std::size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.position == kEmpty) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].position != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void RecordIndex::add(std::size_t hash, std::size_t position) {
  // add does not look for an existing entry; callers check with slot_of first.
  resize_table(used_ + 1);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].position != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{hash, position};
  ++used_;
}

// Frees a slot and moves later entries of its probe run back, so that every entry stays
// reachable from its home slot without markers for removed ones.
void RecordIndex::erase_slot(std::size_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; slots_[j].position != kEmpty; j = (j + 1) & mask) {
    std::size_t home = slots_[j].hash & mask;
    // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --used_;
}

void RecordIndex::rebuild() {
  slots_.clear();
  used_ = 0;
  // Sized for the whole list up front, so the adds in the loop never rehash.
  resize_table(list_.size());
  dead_.assign(list_.size(), false);
  dead_count_ = 0;
  duplicates_ = false;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (!has_string_id(list_[i])) continue;
    std::size_t hash = hash_of(list_[i].id());
    // Only the first record of a repeated id gets a slot. The flag makes remove() look for the
    // later copies.
    if (slot_of(list_[i].id(), hash) != kEmpty)
      duplicates_ = true;
    else
      add(hash, i);
  }
}

void RecordIndex::reserve(std::size_t more) {
  std::size_t wanted = list_.size() + more;
  if (wanted <= list_.capacity()) return;
  // Still by doubling at least, so that calls with a growing list cost no more than growth
  // by appending would.
  list_.reserve(std::max(wanted, 2 * list_.capacity()));
}

CloudRecord* RecordIndex::find(std::string_view id) {
  std::size_t slot = slot_of(id, hash_of(id));
  // The pointer is into the list, so an append that reallocates the list invalidates it.
  return slot == kEmpty ? nullptr : &list_[slots_[slot].position];
}

void RecordIndex::remove(std::string_view id) {
  std::size_t slot = slot_of(id, hash_of(id));
  if (slot == kEmpty) return;
  std::size_t first = slots_[slot].position;
  if (duplicates_) {
    // The search starts at the indexed record, which is the earliest one with this id. Every later
    // live copy is marked too.
    for (std::size_t i = first; i < list_.size(); ++i) {
      if (dead_[i]) continue;
      if (has_string_id(list_[i]) && list_[i].id() == id) {
        dead_[i] = true;
        ++dead_count_;
      }
    }
  } else {
    dead_[first] = true;
    ++dead_count_;
  }
  erase_slot(slot);
}

void RecordIndex::upsert(CloudRecord record) {
  // `id` views the record's text; after the push_back only `hash` is used, which is why add takes
  // the hash and not the id.
  const std::string_view id = record.id();
  if (id.empty()) return;
  std::size_t hash = hash_of(id);
  if (record.is_deletion()) {
    remove(id);
    return;
  }
  if (std::size_t slot = slot_of(id, hash); slot != kEmpty) {
    // Replacement keeps the record's position, so list order is that of first arrival.
    list_[slots_[slot].position] = std::move(record);
    return;
  }
  list_.push_back(std::move(record));
  dead_.push_back(false);
  add(hash, list_.size() - 1);
}

void RecordIndex::finish() {
  if (dead_count_ == 0) return;
  // Compaction moves positions and empties the table, so the table must be rebuilt before any
  // further lookup.
  compact();
  rebuild();
}

void RecordIndex::compact() noexcept {
  if (dead_count_ == 0) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (dead_[i]) continue;
    // The survivors are shifted forward in their order. It is noexcept because the destructor
    // calls it.
    if (out != i) list_[out] = std::move(list_[i]);
    ++out;
  }
  list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(out), list_.end());
  dead_count_ = 0;
  dead_.clear();
  slots_.clear();
  used_ = 0;
}

}  // namespace lumra::cloud
