/*
 * Builds the status JSON by hand so the keys keep the order signedIn, label, email. Each optional
 * string is escaped by nlohmann with invalid UTF-8 replaced, or written as null.
 */
#include "auth/session_record.h"

#include <nlohmann/json.hpp>

namespace lumra::auth {

std::string session_status_to_json(const SessionStatus& status) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
             : std::string("null");
  };
  return std::string("{\"signedIn\":") + (status.signedIn ? "true" : "false") +
         ",\"label\":" + text(status.label) + ",\"email\":" + text(status.email) + "}";
}

}  // namespace lumra::auth
