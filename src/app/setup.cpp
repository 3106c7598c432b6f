#include "app/setup.h"

#include <thread>

#include "app/texts.h"
#include "app/tray.h"
#include "app/update_check.h"
#include "app/windows.h"
#include "base/diagnostic.h"
#include "context/app_context.h"

namespace lumra::app {
namespace {

constexpr unsigned kKeysymSpace = 0x0020;  // the X key symbol of the space bar

wv::Hotkey to_facility_hotkey(const HotKey& key) {
  wv::Hotkey out;
  if (key.modifiers & 0x0008) out.modifiers |= wv::kShortcutControl;
  if (key.modifiers & 0x0200) out.modifiers |= wv::kShortcutShift;
  if (key.modifiers & 0x0001) out.modifiers |= wv::kShortcutAlt;
  if (key.modifiers & 0x0002) out.modifiers |= wv::kShortcutSuper;
  out.keysym = kKeysymSpace;
  return out;
}

}  // namespace

std::vector<std::string> deep_link_schemes(const context::AppContext& ctx) {
  std::vector<std::string> schemes;
  auto it = ctx.config.plugins.find("deep-link");
  if (it == ctx.config.plugins.end()) return schemes;
  const auto& settings = it->second;
  if (settings.contains("desktop") && settings["desktop"].contains("schemes") &&
      settings["desktop"]["schemes"].is_array()) {
    for (const auto& s : settings["desktop"]["schemes"])
      if (s.is_string()) schemes.push_back(s.get<std::string>());
  }
  return schemes;
}

namespace {
std::vector<std::string> schemes_of(const wv::App& app) {
  auto ctx = app.state<context::AppContext>();
  return ctx ? deep_link_schemes(*ctx) : std::vector<std::string>{};
}
}  // namespace

void register_schemes_later(const wv::App& app, std::shared_ptr<wv::DeepLinks> links,
                            std::vector<std::string> schemes) {
  wv::App handle = app;
  app.after_first_load([handle, links = std::move(links), schemes = std::move(schemes)] {
    handle.spawn_blocking([links, schemes] {
      for (const auto& scheme : schemes)
        if (!links->register_scheme(scheme)) break;
    });
  });
}

wv::WindowOptions main_window_options() {
  wv::WindowOptions o;
  o.label = kMainWindow;
  o.page = "index.html";
  o.title = text::kProductName;
  o.width = 440;
  o.height = 900;
  o.min_size = std::make_pair(380, 640);
  o.centered = true;
  o.resizable = true;
  o.init_script = std::string(context::main_window_init_script());
  return o;
}

wv::Outcome setup_app(wv::App& app, Facilities& facilities, const HotKey& hot_key) {
  // 1. A handle for what outlives the call.
  wv::App handle = app;

  // 2. The main window. Started with "--hidden" it is never mapped at all, rather than
  // shown and hidden again a moment later.
  wv::WindowOptions options = main_window_options();
  options.visible = !has_hidden_flag(app.args());
  auto main = app.create_window(options);
  if (!main) return std::unexpected(main.error());
  // The tray's library is large: it loads beside the steps up to the tray, while the start
  // page's web process starts. Loaded any earlier, it competes with the toolkit's own start
  // for the loader and the address space.
  std::thread([] { wv::Tray::preload(); }).detach();

  // 3. The quick-add hot key.
  facilities.shortcuts =
      std::make_unique<wv::GlobalShortcuts>([handle, hot_key](uint32_t id, wv::ShortcutState s) {
        HotKey fired;
        fired.modifiers = id >> 16;
        fired.key = static_cast<std::uint8_t>(id & 0xff);
        handle_quick_add_shortcut(handle, hot_key, fired, s == wv::ShortcutState::Pressed);
      });
  if (auto grabbed =
          facilities.shortcuts->register_hotkey(hot_key.id(), to_facility_hotkey(hot_key));
      !grabbed)
    base::write_stderr_line("quick-add shortcut not registered: " + grabbed.error());

  // 4. The deep-link schemes; the first failure ends the registration, silently. The
  // desktop's helper programs are shell scripts and their children: they run off the main
  // loop, after the start page has loaded, and only when the files they write don't
  // already say so.
  register_schemes_later(app, facilities.deep_links, schemes_of(app));

  // 5. The links the process was started with.
  if (auto current = facilities.deep_links->get_current())
    for (const auto& link : *current) handle_deep_link(handle, link);

  // 6. Later links arrive through the second-instance hand-over (see run).

  // 7. The autostart state, for the check mark.
  auto enabled = facilities.autostart->is_enabled();
  bool autostart_on = enabled && *enabled;

  // 8, 9. The tray menu and icon.
  if (auto tray = build_tray(app, facilities, autostart_on); !tray) return tray;

  // 10. "--hidden" keeps the main window hidden.
  if (has_hidden_flag(app.args())) (void)main->hide();

  // 11. The update check, in the background once the start page has loaded.
  app.after_first_load([handle] { spawn_update_check(handle); });
  return {};
}

}  // namespace lumra::app
