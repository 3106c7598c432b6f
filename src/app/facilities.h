// The desktop facilities with this program's settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "facilities/autostart.h"
#include "facilities/deep_link.h"
#include "facilities/global_shortcut.h"
#include "facilities/notifications.h"
#include "web/app.h"

namespace lumra::app {

struct Facilities {
  std::shared_ptr<wv::DeepLinks> deep_links;
  std::shared_ptr<wv::Notifier> notifier;
  std::shared_ptr<wv::Autostart> autostart;
  // Built by the setup step, on the main thread.
  std::unique_ptr<wv::GlobalShortcuts> shortcuts;
};

Facilities make_facilities(const std::vector<std::string>& args, const std::string& program);
// The deep-link facility with the schemes of the application's settings.
std::shared_ptr<wv::DeepLinks> make_deep_links(const std::vector<std::string>& args,
                                               const std::string& program,
                                               std::vector<std::string> schemes);
// The page-facing modules of the facilities ("plugin:deep-link|get_current", ...).
void add_facility_plugins(wv::AppSpec& spec, const std::shared_ptr<Facilities>& facilities);

}  // namespace lumra::app
