#include "cloud/record_list.h"

namespace lumra::cloud {
namespace {
bool has_string_id(const CloudRecord& r) {
  return r.kind(RecordField::id) == JsonKind::string;
}
}  // namespace

void remove_records_with_id(std::vector<CloudRecord>& list, std::string_view id) {
  std::erase_if(list, [&](const CloudRecord& r) { return has_string_id(r) && r.id() == id; });
}

void upsert_record(std::vector<CloudRecord>& list, CloudRecord record) {
  const std::string& id = record.id();
  if (id.empty()) return;
  if (record.is_deletion()) {
    remove_records_with_id(list, id);
    return;
  }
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
  compact();
}

void RecordIndex::rebuild() {
  first_.clear();
  first_.reserve(list_.size());
  dead_.assign(list_.size(), false);
  dead_count_ = 0;
  duplicates_ = false;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (!has_string_id(list_[i])) continue;
    if (!first_.emplace(list_[i].id(), i).second) duplicates_ = true;
  }
}

CloudRecord* RecordIndex::find(std::string_view id) {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : &list_[it->second];
}

void RecordIndex::remove(std::string_view id) {
  auto it = first_.find(id);
  if (it == first_.end()) return;
  if (duplicates_) {
    for (std::size_t i = it->second; i < list_.size(); ++i) {
      if (dead_[i]) continue;
      if (has_string_id(list_[i]) && list_[i].id() == id) {
        dead_[i] = true;
        ++dead_count_;
      }
    }
  } else {
    dead_[it->second] = true;
    ++dead_count_;
  }
  first_.erase(it);
}

void RecordIndex::upsert(CloudRecord record) {
  std::string id = record.id();
  if (id.empty()) return;
  if (record.is_deletion()) {
    remove(id);
    return;
  }
  auto it = first_.find(std::string_view(id));
  if (it != first_.end()) {
    list_[it->second] = std::move(record);
    return;
  }
  list_.push_back(std::move(record));
  dead_.push_back(false);
  first_.emplace(std::move(id), list_.size() - 1);
}

void RecordIndex::finish() {
  if (dead_count_ == 0) return;
  compact();
  rebuild();
}

void RecordIndex::compact() noexcept {
  if (dead_count_ == 0) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (dead_[i]) continue;
    if (out != i) list_[out] = std::move(list_[i]);
    ++out;
  }
  list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(out), list_.end());
  dead_count_ = 0;
  dead_.clear();
  first_.clear();
}

}  // namespace lumra::cloud
