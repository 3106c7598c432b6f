// Desktop notifications through the org.freedesktop.Notifications service on the
// session bus.
#pragma once

#include <string>

namespace wv {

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

}  // namespace wv
