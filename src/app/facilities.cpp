/*
 * Builds the desktop facilities (deep links, notifications, start at login) from build settings
 * and the launch's program path, and exposes two of them to pages as plugins. make_facilities
 * fills one Facilities value; add_facility_plugins is given it as a shared pointer that both
 * plugins keep, so the plugins' calls reach the same facility objects. notify puts the product's
 * name in when a title is empty.
 */
#include "app/facilities.h"

#include "app/texts.h"
#include "context/plugin_settings.h"
#include "config/build_config.h"

namespace lumra::app {
namespace {

class DeepLinkPlugin : public wv::Plugin {
 public:
  explicit DeepLinkPlugin(std::shared_ptr<Facilities> f) : f_(std::move(f)) {}
  std::string name() const override { return "deep-link"; }
  // Returns false for any command name other than the two below, so the call is not answered here.
  bool handle(wv::App&, const wv::CallContext& call, const wv::Responder& r) override {
    if (call.command == "get_current") {
      auto current = f_->deep_links->get_current();
      // When there is no current link list, the page gets JSON null.
      r.resolve(current ? nlohmann::json(*current) : nlohmann::json());
      return true;
    }
    if (call.command == "is_registered") {
      auto scheme = call.args.find("scheme");
      // A missing or non-text "scheme" resolves false instead of rejecting, so the page can't tell
      // a bad argument from an unregistered scheme.
      r.resolve(scheme != call.args.end() && scheme->is_string() &&
                f_->deep_links->is_registered(scheme->get<std::string>()));
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Facilities> f_;
};

class AutostartPlugin : public wv::Plugin {
 public:
  explicit AutostartPlugin(std::shared_ptr<Facilities> f) : f_(std::move(f)) {}
  std::string name() const override { return "autostart"; }
  bool handle(wv::App&, const wv::CallContext& call, const wv::Responder& r) override {
    if (call.command == "is_enabled") {
      auto on = f_->autostart->is_enabled();
      // A state that can't be read rejects with the facility's error instead of counting as off.
      if (on)
        r.resolve(*on);
      else
        r.reject(on.error());
      return true;
    }
    if (call.command == "enable" || call.command == "disable") {
      // The command name picks enable or disable; both resolve null on success and reject with the
      // error otherwise.
      auto done = call.command == "enable" ? f_->autostart->enable() : f_->autostart->disable();
      if (done)
        r.resolve(nullptr);
      else
        r.reject(done.error());
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Facilities> f_;
};

}  // namespace

std::shared_ptr<wv::DeepLinks> make_deep_links(const std::vector<std::string>& args,
                                               const std::string& program) {
  wv::DeepLinkOptions links;
  links.schemes.assign(context::kDeepLinkSchemes.begin(), context::kDeepLinkSchemes.end());
  links.desktop_file_name = std::string(build::kIdentifier) + ".desktop";
  links.app_name = build::kProductName;
  links.program = program;
  links.startup_args = args;
  return std::make_shared<wv::DeepLinks>(links);
}

Facilities make_facilities(const std::vector<std::string>& args, const std::string& program) {
  Facilities f;
  f.deep_links = make_deep_links(args, program);
  f.notifier = std::make_shared<wv::Notifier>(build::kProductName);
  // A login start passes "--hidden", which has_hidden_flag looks for so the main window starts
  // unmapped.
  f.autostart = std::make_shared<wv::Autostart>(
      wv::AutostartOptions{build::kProductName, program, {"--hidden"}});
  return f;
}

void add_facility_plugins(wv::AppSpec& spec, const std::shared_ptr<Facilities>& facilities) {
  // Autostart goes into the plugin list first, then deep links.
  spec.plugins.push_back(std::make_unique<AutostartPlugin>(facilities));
  spec.plugins.push_back(std::make_unique<DeepLinkPlugin>(facilities));
}

void notify(const wv::Notifier& notifier, const std::string& title, const std::string& body) {
  notifier.notify(title.empty() ? text::kProductName : title, body);
}

}  // namespace lumra::app
