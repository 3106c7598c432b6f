// Mirror record lists from JSON values and back, for tests that fill or read a mirror.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "state/cloud_record.h"

namespace lumra::cloud {

inline std::vector<state::CloudRecord> records(const std::vector<nlohmann::json>& values) {
  std::vector<state::CloudRecord> out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

inline std::vector<nlohmann::json> values(const std::vector<state::CloudRecord>& list) {
  std::vector<nlohmann::json> out;
  for (const auto& r : list) out.push_back(r.value());
  return out;
}

}  // namespace lumra::cloud
