#include "app/desktop.h"

#include "app/windows.h"

namespace lumra::app {

void ShellDesktop::navigate_main_window(std::string_view query) {
  app::navigate_main_window(app_, query);
}

void ShellDesktop::notify(std::string_view title, std::string_view body) {
  app::notify(app_, std::string(title), std::string(body));
}

void ShellDesktop::emit_all(std::string_view event, const nlohmann::json& payload) {
  app_.emit(std::string(event), payload);
}

}  // namespace lumra::app
