// The global scripts every page gets before its own: the page API, then the facilities' page
// scripts in the byte order of their names.
#pragma once

#include <string_view>
#include <vector>

namespace wv {

std::vector<std::string_view> global_page_scripts();

}  // namespace wv
