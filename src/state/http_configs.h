// The two configurations of the HTTP client that the program uses.
#pragma once

#include <cstddef>

#include "base/http_client.h"

namespace lumra::state {

// The shared client's reply cap. Its largest replies are sync pages of 200 records: records
// this program writes stay under 3 KiB, so 8 MiB leaves 40 KiB per record.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

// The shared client's configuration: User-Agent "LumraDesktop/" and the version, 25 s, no
// redirects, replies of at most kMaxReplyBytes.
base::ClientConfig shared_client_config();
// The reachability probe's configuration: 8 s, no User-Agent, redirects not followed.
base::ClientConfig probe_client_config();

}  // namespace lumra::state
