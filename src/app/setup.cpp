#include "app/setup.h"

#include <thread>

#include "app/handlers.h"
#include "app/texts.h"
#include "app/tray.h"
#include "app/update_check.h"
#include "app/windows.h"
#include "context/app_context.h"
#include "base/diagnostic.h"

namespace lumra::app {
namespace {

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

// The main window. Started with "--hidden" it is never mapped at all, rather than shown and
// hidden again a moment later.
wv::Result<wv::Window> start_main_window(const wv::App& app) {
  wv::WindowOptions options = main_window_options();
  options.visible = !has_hidden_flag(app.args());
  return app.create_window(options);
}

// The tray's library is large: it loads beside the steps up to the tray, while the start
// page's web process starts. Loaded any earlier, it competes with the toolkit's own start for
// the loader and the address space.
void preload_tray_library() {
  std::thread([] { wv::Tray::preload(); }).detach();
}

// The quick-add hot key. A key that can't be grabbed (another program holds it) is reported,
// and the start goes on: the tray's entry still adds a task.
void register_hot_key(const wv::App& app, Facilities& facilities) {
  wv::App handle = app;
  facilities.shortcuts =
      std::make_unique<wv::GlobalShortcuts>([handle](std::uint32_t id, wv::ShortcutState state) {
        handle_quick_add_shortcut(handle, id, state);
      });
  if (auto grabbed = facilities.shortcuts->register_hotkey(kQuickAddHotKeyId, kQuickAddHotKey);
      !grabbed)
    base::write_stderr_line("quick-add shortcut not registered: " + grabbed.error());
}

// The deep-link schemes, registered with the desktop. The desktop's helper programs are shell
// scripts and their children: they run on the blocking pool once the start page has loaded,
// and only when the files they write don't already say so. The first failure ends the
// registration, silently.
void register_schemes_later(const wv::App& app, std::shared_ptr<wv::DeepLinks> links) {
  wv::App handle = app;
  app.after_first_load([handle, links = std::move(links)] {
    handle.spawn_blocking([links] {
      for (auto scheme : context::kDeepLinkSchemes)
        if (!links->register_scheme(scheme)) break;
    });
  });
}

// The links the process was started with. Later links arrive through the second-instance
// hand-over (see run).
void open_start_links(const wv::App& app, const wv::DeepLinks& links) {
  if (auto current = links.get_current())
    for (const auto& link : *current) handle_deep_link(app, link);
}

// Whether the program starts at login, for the tray's check mark; a state that can't be read
// counts as off.
bool autostart_on(const wv::Autostart& autostart) {
  auto enabled = autostart.is_enabled();
  return enabled && *enabled;
}

// Started with "--hidden", the main window stays hidden, also when a link at start showed it.
void hide_if_started_hidden(const wv::App& app, const wv::Window& main) {
  if (!has_hidden_flag(app.args())) return;
  // Fails only once the window is gone, as the program ends: nothing is left to hide.
  (void)main.hide();
}

// The update check, in the background once the start page has loaded.
void check_for_update_later(const wv::App& app) {
  wv::App handle = app;
  app.after_first_load([handle] { spawn_update_check(handle, update_options()); });
}

}  // namespace

wv::Outcome setup_app(wv::App& app, Facilities& facilities) {
  auto main = start_main_window(app);
  if (!main) return std::unexpected(main.error());
  preload_tray_library();
  register_hot_key(app, facilities);
  register_schemes_later(app, facilities.deep_links);
  open_start_links(app, *facilities.deep_links);
  if (auto tray = build_tray(app, facilities, autostart_on(*facilities.autostart)); !tray)
    return tray;
  hide_if_started_hidden(app, *main);
  check_for_update_later(app);
  return {};
}

}  // namespace lumra::app
