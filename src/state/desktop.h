// What command bodies outside the application shell may ask of the desktop: the shell
// implements it over the web-view layer, tests with a recorder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumra::state {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the local start page in the main window, with the query when it is not empty.
  virtual void navigate_main_window(std::string_view query) = 0;
  // A desktop notification; one that can't be shown is dropped.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // An event to every window.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Removes what the web views stored for the site of the origin (storage, cookies,
  // caches) and waits until it is gone; the failure's text otherwise.
  virtual std::expected<void, std::string> remove_site_data(std::string_view origin) = 0;
};

}  // namespace lumra::state
