// A desktop of a test's own: an X server (Xvfb) with an optional window manager, and a
// session bus, so that key grabs, windows, bus names and services of parallel tests never
// meet. The base fixture of suites that need them is in support/desktop_test.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// GoogleTest before Xlib, whose None macro breaks GoogleTest's own None.
#include <gtest/gtest.h>

#include <glib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

namespace detail {

// Starts a program whose first output line (on fd 3 for Xvfb's -displayfd, else standard
// output) is read back; the line is empty when none came within ten seconds.
inline GPid spawn_reading_line(const std::vector<std::string>& argv, bool line_on_fd3,
                               std::string& line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  int source[] = {fds[1]};
  int target[] = {3};
  bool started = g_spawn_async_with_pipes_and_fds(
      nullptr, c.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDERR_TO_DEV_NULL |
                               (line_on_fd3 ? G_SPAWN_STDOUT_TO_DEV_NULL : 0)),
      end_with_parent, nullptr, -1, line_on_fd3 ? -1 : fds[1], -1, line_on_fd3 ? source : nullptr,
      line_on_fd3 ? target : nullptr, line_on_fd3 ? 1 : 0, &pid, nullptr, nullptr, nullptr, &error);
  close(fds[1]);
  if (!started) {
    ADD_FAILURE() << "can't start " << argv.front() << ": " << error->message;
    g_error_free(error);
    close(fds[0]);
    return 0;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char ch = 0;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
    line += ch;
  }
  close(fds[0]);
  return pid;
}

inline void stop(GPid& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  pid = 0;
}

}  // namespace detail

// An X server of this test process's own (Xvfb), so that key grabs, lock keys and the
// window manager of parallel tests don't meet. DISPLAY points at it while it lives;
// create it before GTK opens the display.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    std::string number;
    pid_ = detail::spawn_reading_line(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        true, number);
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return;
    }
    display_ = std::make_unique<EnvGuard>("DISPLAY", ":" + number);
  }
  ~PrivateDisplay() {
    wm_.reset();
    display_.reset();
    detail::stop(pid_);
  }
  explicit operator bool() const { return display_ != nullptr; }
  // Starts openbox on this display and waits until it manages the screen: it owns the
  // screen's manager selection and names itself on the root window. Asked of the X server
  // itself: GDK looks the window manager up again only every 15 seconds.
  bool start_window_manager(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    wm_ = std::make_unique<Background>(std::vector<std::string>{"openbox", "--sm-disable"});
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    Atom selection = XInternAtom(x, "WM_S0", False);
    Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    auto managing = [&] {
      if (XGetSelectionOwner(x, selection) == None) return false;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool named = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &after, &data) == Success &&
                   type == XA_WINDOW && count == 1;
      if (data != nullptr) XFree(data);
      return named;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    bool up = managing();
    while (!up && std::chrono::steady_clock::now() < end) {
      g_usleep(20000);
      up = managing();
    }
    XCloseDisplay(x);
    return up;
  }

 private:
  GPid pid_ = 0;
  std::unique_ptr<Background> wm_;
  std::unique_ptr<EnvGuard> display_;
};

// A session bus of this test process's own; DBUS_SESSION_BUS_ADDRESS points at it while
// it lives. Create it before anything in the process uses the session bus.
class PrivateBus {
 public:
  PrivateBus() {
    std::string address;
    pid_ = detail::spawn_reading_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                      false, address);
    if (address.empty()) {
      ADD_FAILURE() << "dbus-daemon did not start";
      return;
    }
    address_ = std::make_unique<EnvGuard>("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~PrivateBus() {
    address_.reset();
    detail::stop(pid_);
  }
  explicit operator bool() const { return address_ != nullptr; }

 private:
  GPid pid_ = 0;
  std::unique_ptr<EnvGuard> address_;
};

}  // namespace testsupport
