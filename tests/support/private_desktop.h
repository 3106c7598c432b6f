// A desktop of a test's own: an X server (Xvfb) with an optional window manager, a session
// bus and a notification daemon, so that key grabs, windows, bus names and services of
// parallel tests never meet; and helper processes that end with the test. The base fixture of
// suites that need a desktop is in support/desktop_test.h.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace testsupport {

// Helper processes end with the test process, also when it crashes.
inline void end_with_parent(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A helper process running in the background, ended (by its id) when the guard goes.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, c.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL),
                       end_with_parent, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "can't start " << argv.front() << ": " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
};

// What a private desktop holds (tests/support/desktop.py starts it).
struct DesktopParts {
  bool display = false;         // an X server of its own, 1280x800 (DISPLAY points at it)
  bool window_manager = false;  // openbox managing that display
  bool bus = false;             // a session bus of its own (DBUS_SESSION_BUS_ADDRESS)
  bool notifications = false;   // the dbusmock notification daemon, on that bus or the current one
};

// A desktop of this test process's own, started by tests/support/desktop.py and ended with
// this object (or with the process). The variables that lead to it point at it while it
// lives: create it before GTK opens the display or anything in the process uses the bus.
class PrivateDesktop {
 public:
  explicit PrivateDesktop(const DesktopParts& parts) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(LUMRA_SOURCE_DIR) + "/tests/support/desktop.py"};
    if (parts.display) argv.insert(argv.end(), {"--display", "--screen", "1280x800"});
    if (parts.window_manager) argv.push_back("--window-manager");
    if (parts.bus) argv.push_back("--bus");
    if (parts.notifications) argv.push_back("--notifications");
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    int out = -1;
    GError* error = nullptr;
    // Its standard error is the test's: it says there why a part did not start.
    if (!g_spawn_async_with_pipes(nullptr, c.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  end_with_parent, nullptr, &pid_, nullptr, &out, nullptr,
                                  &error)) {
      ADD_FAILURE() << "can't start desktop.py: " << error->message;
      g_error_free(error);
      pid_ = 0;
      return;
    }
    // NAME=VALUE lines, then an empty line once every part answers; desktop.py bounds each
    // part's start itself.
    std::string line;
    char ch = 0;
    while (true) {
      ssize_t n = read(out, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) break;
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (line.empty()) {
        ready_ = true;
        break;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos)
        env_.push_back(std::make_unique<EnvGuard>(line.substr(0, eq), line.substr(eq + 1)));
      line.clear();
    }
    close(out);
    if (!ready_) ADD_FAILURE() << "the private desktop did not start (desktop.py says why above)";
  }
  ~PrivateDesktop() {
    env_.clear();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  explicit operator bool() const { return ready_; }

 private:
  GPid pid_ = 0;
  bool ready_ = false;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

}  // namespace testsupport
