// Fixed instants and clocks for the cloud tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "cloud/local_clock.h"

namespace lumra::testing {

// An instant given as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds optional).
inline std::chrono::system_clock::time_point utc(std::string_view text) {
  auto seconds = cloud::parse_rfc3339_seconds(text);
  std::int64_t ms = 0;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    for (std::size_t i = dot + 1; i < dot + 4 && i < text.size(); ++i)
      ms = ms * 10 + (text[i] - '0');
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.value_or(0)) +
                                               std::chrono::milliseconds(ms));
}

inline cloud::LocalClock clock_at(std::string_view utc_text, std::int32_t offset) {
  return cloud::local_clock_at(utc(utc_text), offset);
}

}  // namespace lumra::testing
