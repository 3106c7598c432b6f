// What the account and cloud commands ask of the desktop, over the web-view layer.
#pragma once

#include "state/desktop.h"
#include "web/app.h"

namespace lumra::app {

class ShellDesktop : public state::Desktop {
 public:
  explicit ShellDesktop(wv::App app) : app_(std::move(app)) {}
  void navigate_main_window(std::string_view query) override;
  void notify(std::string_view title, std::string_view body) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  std::expected<void, std::string> remove_site_data(std::string_view origin) override;

 private:
  wv::App app_;
};

}  // namespace lumra::app
