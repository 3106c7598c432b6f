// Helpers for the facility tests: temporary homes, environment changes, helper programs,
// the main loop and calls over a private session-bus connection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// GoogleTest before Xlib, whose None macro breaks GoogleTest's own None.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

namespace facility_test {

// Helper processes end with the test process, also when it crashes.
inline void end_with_parent(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "facility-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (argument vector, PATH lookup) and gives its output.
inline Output run(const std::vector<std::string>& argv) {
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  Output o;
  char* out = nullptr;
  char* err = nullptr;
  GError* error = nullptr;
  int wait_status = 0;
  if (!g_spawn_sync(nullptr, c.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                    &wait_status, &error)) {
    o.err = error->message;
    g_error_free(error);
    return o;
  }
  o.out = out ? out : "";
  o.err = err ? err : "";
  g_free(out);
  g_free(err);
  o.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return o;
}

// Runs the default main context until the condition holds or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// A connection of its own to the session bus, to act as another program would. Calls
// wait while running the default main context, so that this process can answer itself.
class BusPeer {
 public:
  BusPeer() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "can't connect to the session bus: " << error->message;
      g_error_free(error);
    }
  }
  ~BusPeer() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  explicit operator bool() const { return connection_ != nullptr; }

  // The reply, or the error text.
  struct Reply {
    GVariant* value = nullptr;
    std::string error;
    ~Reply() {
      if (value != nullptr) g_variant_unref(value);
    }
  };

  std::unique_ptr<Reply> call(const std::string& dest, const std::string& path,
                              const std::string& iface, const std::string& method,
                              GVariant* params) {
    auto reply = std::make_unique<Reply>();
    bool done = false;
    struct Ctx {
      Reply* reply;
      bool* done;
    } ctx{reply.get(), &done};
    g_dbus_connection_call(
        connection_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          GError* error = nullptr;
          c->reply->value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            c->reply->error = error->message;
            g_error_free(error);
          }
          *c->done = true;
        },
        &ctx);
    pump_until([&] { return done; }, std::chrono::seconds(8));
    return reply;
  }

  bool has_owner(const std::string& name) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (r->value != nullptr) g_variant_get(r->value, "(b)", &owned);
    return owned;
  }

 private:
  GDBusConnection* connection_ = nullptr;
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

}  // namespace facility_test
