// A Desktop that records what the cloud commands ask of it.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/desktop.h"

namespace lumra::testing {

// Stands in for the desktop by recording each request instead of acting on it: every override
// appends its arguments under mutex_, and the readers return copies taken under the same lock, so
// a test can inspect calls made from other threads without racing them. remove_site_data always
// reports success.
class RecordingDesktop : public state::Desktop {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void navigate_main_window(std::string_view query) override {
    std::lock_guard g(mutex_);
    navigations_.emplace_back(query);
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard g(mutex_);
    notices_.push_back({std::string(title), std::string(body)});
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard g(mutex_);
    events_.push_back({std::string(event), payload});
  }

  std::expected<void, std::string> remove_site_data(std::string_view origin) override {
    std::lock_guard g(mutex_);
    site_data_removals_.emplace_back(origin);
    return {};
  }

  std::vector<Notice> notices() const {
    std::lock_guard g(mutex_);
    return notices_;
  }
  std::vector<Event> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
  std::vector<std::string> navigations() const {
    std::lock_guard g(mutex_);
    return navigations_;
  }

 private:
  // Mutable so the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<Event> events_;
  std::vector<std::string> navigations_;
  std::vector<std::string> site_data_removals_;
};

}  // namespace lumra::testing
