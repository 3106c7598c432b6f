// The loopback listener's handling of one read: whatever the bytes, one of the two replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/callback.h"
#include "auth/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the listener never reads more
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = lumra::auth::handle_loopback_request(bytes);
  if (!reply.reply.starts_with("HTTP/1.1 200 OK\r\n")) std::abort();
  if (reply.code && !lumra::auth::is_valid_sign_in_code(*reply.code)) std::abort();
  return 0;
}
