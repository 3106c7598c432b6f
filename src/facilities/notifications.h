// Desktop notifications through the org.freedesktop.Notifications service on the
// session bus, and the notification member of the page API.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace wv {

class Plugin;

class Notifier {
 public:
  // The application name the notification service shows, and an optional icon (a name
  // from the icon theme or a file path).
  explicit Notifier(std::string app_name, std::string icon = {})
      : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

  // Fire and forget, from any thread: the call is made from the main loop and its
  // outcome is dropped (no bus, no service, a refusal: nothing happens). Text that is
  // not valid UTF-8 is repaired.
  void notify(const std::string& title, const std::string& body) const;

 private:
  std::string app_name_;
  std::string icon_;
};

// Serves "plugin:notification|...": notifications go to `send` (title, body); permission is
// always granted.
std::unique_ptr<Plugin> make_notification_plugin(
    std::function<void(const std::string&, const std::string&)> send);

}  // namespace wv
