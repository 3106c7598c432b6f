// The bodies of the page commands and their table (see dispatcher.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "web/app.h"

namespace lumra::app {

// The package version of the application context, as the state store holds it.
struct PackageVersion {
  std::string text;
};

// open_app, exposed for tests: the probe against `origin`.
struct OpenAppResult {
  bool opened = false;
  bool offline = false;
};
std::string open_app_result_to_json(const OpenAppResult& result);
// True when the origin answers with a status from 200 to 399.
bool probe_reachable(const std::string& origin);

}  // namespace lumra::app
