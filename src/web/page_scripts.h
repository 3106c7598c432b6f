// The page API (`window.__WEBVIEW__`): the first of the global scripts (AppSpec::global_scripts)
// that every page gets before its own. Modules that add members to it have their scripts
// run after it.
#pragma once

#include <string_view>

namespace wv {

std::string_view page_api_script();

}  // namespace wv
