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

// The facilities of a process started with these arguments from this program file.
Facilities make_facilities(const std::vector<std::string>& args, const std::string& program);
// The deep-link facility with the program's schemes.
std::shared_ptr<wv::DeepLinks> make_deep_links(const std::vector<std::string>& args,
                                               const std::string& program);
// The page-facing modules of the facilities ("plugin:deep-link|get_current", ...).
void add_facility_plugins(wv::AppSpec& spec, const std::shared_ptr<Facilities>& facilities);

// Shows a desktop notification; one without a title takes the product's name as its title.
void notify(const wv::Notifier& notifier, const std::string& title, const std::string& body);

}  // namespace lumra::app
