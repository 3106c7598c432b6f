// The end of the first page load, for start-up work that should wait until the first page
// is on screen.
#include <algorithm>

#include "web/detail/app_impl.h"

namespace wv {
namespace {

void end_first_load(App::Impl& app) {
  if (app.first_load_over) return;
  app.first_load_over = true;
  auto waiting = std::move(app.after_first_load);
  app.after_first_load.clear();
  for (auto& work : waiting) work();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) end_first_load(*static_cast<App::Impl*>(data));
}

class FirstLoadWatch : public Plugin {
 public:
  explicit FirstLoadWatch(App::Impl* app) : app_(app) {}
  std::string name() const override { return "first-load"; }

  // The time limit goes with the application: a run that ends before it leaves nothing
  // behind on the main loop.
  ~FirstLoadWatch() override {
    if (limit_) g_source_remove(limit_);
  }

  void on_ready(App&) override {
    auto limit = app_->spec.first_load_limit.count();
    limit_ = g_timeout_add(
        static_cast<guint>(std::max<decltype(limit)>(limit, 0)),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<FirstLoadWatch*>(data);
          self->limit_ = 0;
          end_first_load(*self->app_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void on_window_created(App&, Window& window, const WindowOptions&) override {
    if (app_->first_load_over) return;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard<std::mutex> g(app_->windows_mutex);
      auto it = app_->windows.find(window.label());
      if (it != app_->windows.end()) view = it->second->view;
    }
    // The application outlives its windows: the handler needs no disconnecting.
    if (view) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), app_);
  }

 private:
  App::Impl* app_;
  guint limit_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> make_first_load_watch(App::Impl* app) {
  return std::make_unique<FirstLoadWatch>(app);
}

void App::after_first_load(std::function<void()> work) const {
  auto impl = impl_;
  run_on_main([impl, work = std::move(work)]() mutable {
    if (impl->first_load_over)
      work();
    else
      impl->after_first_load.push_back(std::move(work));
  });
}

}  // namespace wv
