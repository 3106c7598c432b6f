// The desktop notification sender, kept in the state store.
#pragma once

#include <functional>
#include <string>

namespace lumra::app {

struct Notifier {
  std::function<void(const std::string& title, const std::string& body)> send_fn;
  void send(const std::string& title, const std::string& body) const {
    if (send_fn) send_fn(title, body);
  }
};

}  // namespace lumra::app
