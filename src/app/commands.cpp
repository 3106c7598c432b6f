#include "app/commands.h"

#include "app/desktop.h"
#include "app/handlers.h"
#include "app/tray.h"
#include "app/windows.h"
#include "auth/sign_in.h"
#include "auth/url.h"
#include "cloud/commands.h"
#include "config/build_config.h"
#include "net/http_client.h"
#include "state/app_state.h"

namespace lumra::app {
namespace {

using nlohmann::json;

std::optional<std::string> string_arg(const ArgValue& v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string open_app_result_to_json(const OpenAppResult& r) {
  return std::string("{\"opened\":") + (r.opened ? "true" : "false") +
         ",\"offline\":" + (r.offline ? "true" : "false") + "}";
}

bool probe_reachable(const std::string& origin) {
  net::HttpClient probe(net::probe_client_config());
  net::Request request;
  request.url = origin;
  request.head_only = true;
  auto response = probe.send(request);
  if (!response) return false;
  return static_cast<std::uint16_t>(response->status - 200) < 200;
}

void run_sync_command(wv::App& app, std::string_view name, const std::vector<ArgValue>& args,
                      const wv::Responder& r) {
  if (name == "app_version") {
    auto version = app.state<PackageVersion>();
    r.resolve(version ? version->text : std::string());
  } else if (name == "session_status") {
    auto state = app.state<state::AppState>();
    auth::SessionStatus status;
    if (state) {
      auto guard = state->session.lock();
      if (!guard.broken() && guard->has_value()) status = state::session_status_of(**guard);
    }
    r.resolve_raw(auth::session_status_to_json(status));
  } else if (name == "show_offline") {
    navigate_main_window(app, "offline=1");
    r.resolve(nullptr);
  } else if (name == "widget_open") {
    if (auto glance = app.window("glance")) (void)glance->hide();
    handle_deep_link(app, *string_arg(args[0]));
    r.resolve(nullptr);
  } else if (name == "widget_mini") {
    MiniMode mode = MiniMode::Toggle;
    if (args[0]) mode = args[0]->get<bool>() ? MiniMode::Show : MiniMode::Hide;
    show_mini_window(app, mode);
    r.resolve(nullptr);
  } else if (name == "widget_quick_add") {
    quick_add(app);
    r.resolve(nullptr);
  } else if (name == "widget_tray_title") {
    set_tray_title(app, kTrayId, string_arg(args[0]));
    r.resolve(nullptr);
  } else {
    r.reject("Command " + std::string(name) + " not found");
  }
}

void run_async_command(wv::App& app, std::string_view name, const std::vector<ArgValue>& args,
                       const wv::Responder& r) {
  auto state = app.state<state::AppState>();
  if (!state) {
    r.reject("state not managed");
    return;
  }
  ShellDesktop desktop(app);
  auto answer_json = [&](const std::expected<std::string, std::string>& out) {
    if (out)
      r.resolve_raw(*out);
    else
      r.reject(out.error());
  };
  if (name == "open_app") {
    if (!state::session_token(*state)) return r.reject("ادخل حسابك أول");
    if (!probe_reachable(build::kWebOrigin))
      return r.resolve_raw(open_app_result_to_json({false, true}));
    auto main = app.window("main");
    if (!main) return r.reject("النافذة مو مفتوحة");
    auto url = auth::normalize_url(build::kWebOrigin);
    if (!url) return r.reject("رابط التطبيق غير صالح");
    auto done = main->navigate(*url);
    if (!done) return r.reject(done.error());
    return r.resolve_raw(open_app_result_to_json({true, false}));
  }
  if (name == "sign_in") {
    auto out = auth::sign_in(*state, desktop, *string_arg(args[0]));
    if (out)
      r.resolve_raw(auth::session_status_to_json(*out));
    else
      r.reject(out.error());
    return;
  }
  if (name == "sign_out") {
    auto out = auth::sign_out(*state, desktop);
    if (out)
      r.resolve(nullptr);
    else
      r.reject(out.error());
    return;
  }
  if (name == "cloud_snapshot") return answer_json(cloud::cloud_snapshot(*state, desktop));
  if (name == "cloud_apply_local")
    return answer_json(cloud::cloud_apply_local(*state, desktop, args[0], args[1], args[2]));
  if (name == "cloud_today") return answer_json(cloud::cloud_today(*state, desktop));
  if (name == "cloud_toggle_task")
    return answer_json(cloud::cloud_toggle_task(*state, desktop, *string_arg(args[0])));
  if (name == "focus_set") {
    return answer_json(cloud::focus_set(*state, desktop, args[0]->get<bool>(),
                                        args[1]->get<std::int64_t>(), args[2]->get<std::int64_t>(),
                                        string_arg(args[3])));
  }
  r.reject("Command " + std::string(name) + " not found");
}

}  // namespace lumra::app
