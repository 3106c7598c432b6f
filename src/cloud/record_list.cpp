#include "cloud/record_list.h"

#include "cloud/json_util.h"

namespace lumra::cloud {

std::string record_id(const json& record) {
  const std::string* id = string_member(record, "id");
  return id ? *id : std::string();
}

namespace {
bool is_deletion(const json& record) {
  return string_member(record, "deleted_at") != nullptr;
}
}  // namespace

void remove_records_with_id(std::vector<json>& list, std::string_view id) {
  std::erase_if(list, [&](const json& r) {
    const std::string* rid = string_member(r, "id");
    return rid && *rid == id;
  });
}

void upsert_record(std::vector<json>& list, json record) {
  std::string id = record_id(record);
  if (id.empty()) return;
  if (is_deletion(record)) {
    remove_records_with_id(list, id);
    return;
  }
  for (auto& existing : list) {
    const std::string* rid = string_member(existing, "id");
    if (rid && *rid == id) {
      existing = std::move(record);
      return;
    }
  }
  list.push_back(std::move(record));
}

RecordIndex::RecordIndex(std::vector<json>& list) : list_(list) {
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
    const std::string* rid = string_member(list_[i], "id");
    if (!rid) continue;
    if (!first_.emplace(*rid, i).second) duplicates_ = true;
  }
}

json* RecordIndex::find(std::string_view id) {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : &list_[it->second];
}

void RecordIndex::remove(std::string_view id) {
  auto it = first_.find(id);
  if (it == first_.end()) return;
  if (duplicates_) {
    for (std::size_t i = it->second; i < list_.size(); ++i) {
      if (dead_[i]) continue;
      const std::string* rid = string_member(list_[i], "id");
      if (rid && *rid == id) {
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

void RecordIndex::upsert(json record) {
  std::string id = record_id(record);
  if (id.empty()) return;
  if (is_deletion(record)) {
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
