/*
 * Fills in the two client configurations. Both refuse redirects and trust the build's extra
 * certificate; only the shared one sets a User-Agent and a reply cap.
 */
#include "state/http_configs.h"

#include "config/build_config.h"

namespace lumra::state {

base::ClientConfig shared_client_config() {
  base::ClientConfig c;
  c.user_agent = build::kUserAgent;
  c.timeout = std::chrono::seconds(25);
  c.follow_redirects = false;
  c.max_reply_bytes = kMaxReplyBytes;
  c.extra_ca_file = build::kExtraCertFile;
  return c;
}

base::ClientConfig probe_client_config() {
  base::ClientConfig c;
  c.timeout = std::chrono::seconds(8);
  c.follow_redirects = false;
  c.extra_ca_file = build::kExtraCertFile;
  return c;
}

}  // namespace lumra::state
