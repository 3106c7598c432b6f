// The web-view layer's side of the channel benchmark: an application of the layer, through
// its public API only, with a synchronous command answered on the main loop, an asynchronous
// one answered from the worker pool, and a command that answers with an event to the calling
// window. The page (page/index.html) runs the round trips and reports through one more
// command, whose JSON is written on standard output before the application exits.
//
//   bench_channel_host <folder with index.html> <query, e.g. calls=10000>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "facilities/page_scripts.h"
#include "web/app.h"
#include "web/plugins.h"

namespace {

class FolderAssets : public wv::AssetSource {
 public:
  explicit FolderAssets(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (path.find("..") != std::string_view::npos) return std::nullopt;
    std::ifstream in(root_ + std::string(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string root_;
};

// Lets every call from a local page through, as the application's grants do for its own.
class LocalPagesGuard : public wv::CallGuard {
 public:
  std::optional<std::string> refuse(const wv::CallContext& call) const override {
    if (call.origin.local) return std::nullopt;
    return "Command " + call.command + " not allowed by ACL";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder with index.html> <query>\n", argv[0]);
    return 2;
  }
  std::string page = "index.html?" + std::string(argv[2]);

  wv::AppSpec spec;
  spec.identifier = "org.example.channelbench";
  spec.assets = std::make_shared<FolderAssets>(argv[1]);
  spec.guard = std::make_shared<LocalPagesGuard>();
  spec.global_scripts = wv::global_page_scripts();
  spec.plugins.push_back(wv::make_event_plugin());
  spec.commands = [](wv::App& app, const wv::CallContext& call, const wv::Responder& r) {
    if (call.command == "bench_sync") {
      r.resolve(call.args);
    } else if (call.command == "bench_async") {
      app.spawn([r, args = call.args] { r.resolve(args); });
    } else if (call.command == "bench_event") {
      app.emit_to(call.window_label, "bench:pong", call.args);
      r.resolve(nullptr);
    } else if (call.command == "bench_report") {
      auto text = call.args.find("text");
      std::printf("%s\n", text != call.args.end() && text->is_string()
                              ? text->get<std::string>().c_str()
                              : "{\"error\":\"no report\"}");
      std::fflush(stdout);
      r.resolve(nullptr);
      app.exit(0);
    } else {
      return false;
    }
    return true;
  };
  spec.setup = [page](wv::App& app) -> wv::Outcome {
    wv::WindowOptions options;
    options.label = "main";
    options.page = page;
    options.title = "channel";
    options.width = 400;
    options.height = 300;
    auto window = app.create_window(options);
    if (!window) return std::unexpected(window.error());
    return {};
  };
  char* args[] = {argv[0], nullptr};
  return wv::App::run(std::move(spec), 1, args);
}
