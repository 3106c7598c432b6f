// The local page origin: a custom URI scheme served from the application's assets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "web/assets.h"

namespace wv {

void register_local_scheme(WebKitWebContext* context, const char* scheme,
                           std::shared_ptr<const AssetSource> assets);

// The media type sent for a path, by its file kind.
std::string media_type_for(std::string_view path);

}  // namespace wv
