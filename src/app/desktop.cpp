/*
 * ShellDesktop forwards the desktop requests of the account and cloud code to the app's window
 * helpers and event emitter. Site-data removal is asynchronous, and it is turned into a blocking
 * wait through a promise.
 */
#include "app/desktop.h"

#include <chrono>
#include <future>
#include <memory>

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

std::expected<void, std::string> ShellDesktop::remove_site_data(std::string_view origin) {
  // The promise is shared because the callback may run after this call has returned, either on
  // timeout or when called from the main thread.
  auto promise = std::make_shared<std::promise<wv::Outcome>>();
  auto removed = promise->get_future();
  app_.remove_site_data(std::string(origin),
                        [promise](wv::Outcome outcome) { promise->set_value(std::move(outcome)); });
  // The removal finishes on the main loop, which can't be waited for from inside it.
  if (wv::on_main_thread()) return {};
  // Waiting from a worker is limited to 15 seconds, after which the call reports an error.
  if (removed.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
    return std::unexpected(std::string("the web views did not answer within 15 s"));
  return removed.get();
}

}  // namespace lumra::app
