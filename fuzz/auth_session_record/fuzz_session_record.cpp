// The stored session text: parsing never fails loudly, and a record written again parses
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = lumra::state::parse_session_record(text);
  if (!record) return 0;
  auto written = lumra::state::session_record_to_json(*record);
  auto back = lumra::state::parse_session_record(written);
  if (!back || *back != *record) std::abort();
  return 0;
}
