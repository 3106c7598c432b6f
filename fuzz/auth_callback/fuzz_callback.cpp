// Callback parsing of deep links and rebuilt loopback URLs, and the URL parser under it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/callback.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = lumra::auth::parse_auth_callback(text);
  if (code && !lumra::auth::is_valid_sign_in_code(*code)) std::abort();
  // A serialised URL parses again to itself.
  if (auto href = base::normalize_url(text)) {
    auto again = base::normalize_url(*href);
    if (!again || *again != *href) std::abort();
  }
  base::parse_form_urlencoded(text);
  return 0;
}
