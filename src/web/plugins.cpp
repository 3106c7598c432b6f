/*
 * Three plugins answer commands from pages: events, the calling window, and the list of web views.
 * Each handle returns true when it has taken the command and has resolved or rejected it through
 * the Responder, and false to leave the command to another plugin. WindowPlugin records, in
 * on_window_created, which labels were made non-resizable, and handle reads that record under the
 * same mutex. GTK reads and changes go through run_on_main_sync, which runs them inline on the
 * main thread or makes any other thread wait for them.
 */
#include "web/plugins.h"

#include <mutex>
#include <set>

#include <gtk/gtk.h>

namespace wv {
namespace {

// A key whose value is JSON null counts as absent, so {"payload": null} is handled like a missing
// payload.
const Json* arg(const CallContext& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

// A successful Outcome resolves with null; a failed one rejects with its error text.
void answer(const Responder& r, const Outcome& s) {
  if (s)
    r.resolve(nullptr);
  else
    r.reject(s.error());
}

class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(App& app, const CallContext& call, const Responder& r) override {
    // Both commands only check that the event name is a string. listen gives back the handler
    // argument unchanged, or null without one, and unlisten resolves null.
    if (call.command == "listen" || call.command == "unlisten") {
      const Json* event = arg(call, "event");
      if (!event || !event->is_string()) {
        r.reject("invalid args `event` for command " + call.command);
        return true;
      }
      r.resolve(call.command == "listen" && call.args.contains("handler") ? call.args["handler"]
                                                                          : Json());
      return true;
    }
    if (call.command == "emit" || call.command == "emit_to") {
      const Json* event = arg(call, "event");
      if (!event || !event->is_string()) {
        r.reject("invalid args `event` for command " + call.command);
        return true;
      }
      const Json* payload = arg(call, "payload");
      // A missing or null payload is emitted as a JSON null.
      Json value = payload ? *payload : Json();
      if (call.command == "emit") {
        app.emit(event->get<std::string>(), value);
      } else {
        // The target is checked only for emit_to, and only after the event name has passed.
        const Json* target = arg(call, "target");
        if (!target || !target->is_string()) {
          r.reject("invalid args `target` for command emit_to");
          return true;
        }
        app.emit_to(target->get<std::string>(), event->get<std::string>(), value);
      }
      r.resolve(nullptr);
      return true;
    }
    return false;
  }
};

class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  // A label that comes back as resizable is erased, so a reused label does not keep an earlier
  // window's fixed size.
  void on_window_created(App&, Window& window, const WindowOptions& options) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (options.resizable)
      fixed_size_.erase(window.label());
    else
      fixed_size_.insert(window.label());
  }
  bool handle(App& app, const CallContext& call, const Responder& r) override {
    auto window = app.window(call.window_label);
    if (!window) {
      r.reject("window not found");
      return true;
    }
    const std::string& c = call.command;
    // The comma operator sends the answer first and then returns true.
    if (c == "hide") return answer(r, window->hide()), true;
    if (c == "show") return answer(r, window->show()), true;
    if (c == "minimize") return answer(r, window->minimize()), true;
    if (c == "unminimize") return answer(r, window->unminimize()), true;
    if (c == "set_focus") return answer(r, window->set_focus()), true;
    if (c == "start_dragging") return answer(r, window->start_dragging()), true;
    if (c == "set_size") {
      const Json* w = arg(call, "width");
      const Json* h = arg(call, "height");
      if (!w || !h || !w->is_number() || !h->is_number()) {
        r.reject("invalid args `width`/`height` for command set_size");
        return true;
      }
      answer(r, window->set_size(w->get<double>(), h->get<double>()));
      return true;
    }
    if (c == "is_visible") {
      auto v = window->is_visible();
      if (v)
        r.resolve(*v);
      else
        r.reject(v.error());
      return true;
    }
    if (c == "inner_size") {
      auto s = window->inner_size();
      if (s)
        r.resolve(Json{{"width", s->first}, {"height", s->second}});
      else
        r.reject(s.error());
      return true;
    }
    if (c == "title") {
      std::string title;
      // Yields an empty title when there is no GTK window or it has no title.
      run_on_main_sync([&] {
        if (auto* gtk = static_cast<GtkWindow*>(window->gtk_window()))
          if (const char* text = gtk_window_get_title(gtk)) title = text;
      });
      r.resolve(title);
      return true;
    }
    if (c == "label") {
      r.resolve(window->label());
      return true;
    }
    if (c == "internal_toggle_maximize") {
      // A double press in a drag region: a window the user may resize is maximised or
      // restored; any other stays as it is.
      bool fixed = false;
      {
        std::lock_guard<std::mutex> g(mutex_);
        fixed = fixed_size_.contains(window->label());
      }
      // The recorded options are checked first, then the window's current resizable flag on the
      // main thread. Either one can leave the window as it is.
      if (!fixed) {
        run_on_main_sync([&] {
          auto* gtk = static_cast<GtkWindow*>(window->gtk_window());
          if (gtk == nullptr || !gtk_window_get_resizable(gtk)) return;
          if (gtk_window_is_maximized(gtk))
            gtk_window_unmaximize(gtk);
          else
            gtk_window_maximize(gtk);
        });
      }
      // Resolves null whether or not the window changed.
      r.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> fixed_size_;  // labels of the windows the user may not resize
};

class WebviewPlugin : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  bool handle(App& app, const CallContext& call, const Responder& r) override {
    if (call.command == "webview_show") {
      auto window = app.window(call.window_label);
      if (!window)
        r.reject("window not found");
      else
        answer(r, window->show());
      return true;
    }
    if (call.command == "get_all_webviews") {
      Json labels = Json::array();
      // Labels follow the order in which app.windows() returns the windows.
      for (auto& w : app.windows()) labels.push_back(w.label());
      r.resolve(labels);
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() {
  return std::make_unique<EventPlugin>();
}
std::unique_ptr<Plugin> make_window_plugin() {
  return std::make_unique<WindowPlugin>();
}
std::unique_ptr<Plugin> make_webview_plugin() {
  return std::make_unique<WebviewPlugin>();
}

}  // namespace wv
