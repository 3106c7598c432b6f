#include "auth/callback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "config/build_config.h"

extern char** environ;

namespace lumra::auth {
namespace {

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool callback_url_fits(const base::Url& url) {
  const std::string path = strip_trailing_slashes(url.path());
  if (url.scheme == "http") {
    const bool loopback_host =
        url.host && (*url.host == "127.0.0.1" || *url.host == "localhost" || *url.host == "[::1]");
    return loopback_host && url.port == kLoopbackPort && (path.empty() || path == "/callback");
  }
  if (url.scheme == "lumra") {
    if (url.host == "auth") return true;
    return path == "auth" || path == "/auth" || path == "auth/callback" || path == "/auth/callback";
  }
  if (url.scheme == "https") return path == "/lumra-desktop/callback";
  return false;
}

bool running_under_wsl() {
  for (const char* file : {"/proc/sys/kernel/osrelease", "/proc/version"}) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (base::lower(text).find("microsoft") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> auth_start_url(std::string_view provider,
                                                       std::string_view return_url,
                                                       std::string_view api_origin) {
  if (provider != "google" && provider != "apple")
    return std::unexpected(std::string("مزوّد الدخول غير معروف"));
  std::string text = std::string(api_origin) + "/api/v1/auth/" + std::string(provider) + "/start";
  auto url = base::parse_url(text);
  if (!url) return std::unexpected(std::string("رابط الدخول غير صالح"));
  std::string pair = "success=" + base::form_urlencode(return_url);
  url->query = url->query && !url->query->empty() ? *url->query + "&" + pair : pair;
  return url->href();
}

std::expected<std::string, std::string> auth_start_url(std::string_view provider,
                                                       std::string_view return_url) {
  return auth_start_url(provider, return_url, build::kApiOrigin);
}

bool is_valid_sign_in_code(std::string_view code) {
  if (code.size() < 10 || code.size() > 200) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> parse_auth_callback(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url || !callback_url_fits(*url)) return std::nullopt;
  if (!url->query) return std::nullopt;
  for (auto& [name, value] : base::parse_form_urlencoded(*url->query)) {
    if (name != "code") continue;
    if (!is_valid_sign_in_code(value)) return std::nullopt;
    return std::move(value);
  }
  return std::nullopt;
}

std::expected<void, std::string> open_sign_in_browser(const std::string& url) {
  const std::string failure = "ما قدرنا نفتح متصفح النظام";
  std::string program = running_under_wsl() ? "wslview" : "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};

  // No shell: the URL is one argument. The launcher's output is discarded, and it gets no
  // other descriptor of ours: not the connections to the API server, nor any file a
  // library keeps open without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(failure);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a terminal's signals for us don't reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(failure);

  // The launcher usually hands the URL to the browser and exits at once; its status tells
  // whether that worked. One that keeps running (a browser started in the foreground) is
  // left alone and reaped when it ends.
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + seconds(3);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected(failure);
    }
    if (done < 0) return {};  // reaped elsewhere; the launch itself succeeded
    if (steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace lumra::auth
