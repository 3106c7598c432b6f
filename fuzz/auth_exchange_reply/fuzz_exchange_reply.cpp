// The code exchange's reply body, as sign-in reads it: JSON first, then the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (body.is_discarded()) return 0;
  auto record = lumra::state::parse_exchange_response(body);
  if (record && !lumra::state::has_token_prefix(record->token)) std::abort();
  if (record && record->label && record->label->empty()) std::abort();
  return 0;
}
