/*
 * Gives the desktop facilities their shared filesystem and process helpers. Base directories come
 * from the XDG variables when those hold absolute paths, with fallbacks under the home directory.
 * Exec values are built in two stages: each argument is quoted by quote_exec_arg, then the joined
 * line is escaped once more by escape_value. Directories are created 0700, with stricter ownership
 * and symlink checks in make_private_dir. Files are replaced atomically through a temporary file
 * and a rename. run_command waits for a subprocess on a private GLib context, with a timer that
 * kills it.
 */
#include "web/facilities/xdg.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <glib.h>

#include "base/text.h"

namespace wv::xdg {

namespace fs = std::filesystem;

namespace {

// HOME counts only when absolute. Otherwise the password database entry for the effective uid is
// used, looked up into a 16384-byte buffer, and its directory must be absolute as well.
std::expected<fs::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::unexpected("the home directory is unknown (HOME is not set)");
}

// A relative or empty value is ignored. For example, XDG_DATA_HOME="share" gives
// $HOME/.local/share.
std::expected<fs::path, std::string> base_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

std::expected<fs::path, std::string> config_home() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> data_home() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}

// A value naming a missing directory falls through to GLib's runtime directory as well.
fs::path runtime_dir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(value, ec)) return fs::path(value);
  }
  return fs::path(g_get_user_runtime_dir());
}

// A string_view can carry an embedded NUL, which would cut the name short at the system call, so
// it is rejected too.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Only the very first space needs "\s". For example, "  a" becomes "\s a", and the second space
// stays literal.
std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Readers drop the blanks that begin a value; a leading space survives only as "\s".
  if (value.starts_with(' ')) {
    out += "\\s";
    value.remove_prefix(1);
  }
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For example, a b becomes "a b", $HOME becomes "\$HOME" in quotes, and 50% becomes 50%% with no
// quotes. A '%' is doubled even outside quotes, so it is never read as a field code.
std::string quote_exec_arg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// The escaping is applied twice in order. For example, the argument a\b becomes "a\\b" in
// quote_exec_arg, and then "a\\\\b" after escape_value. Field codes are appended unquoted so that
// "%u" keeps its meaning.
std::expected<std::string, std::string> exec_value(const std::vector<std::string>& argv,
                                                   std::string_view field_codes) {
  if (argv.empty()) return std::unexpected("no program to run");
  std::string exec;
  for (const auto& arg : argv) {
    if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
      return std::unexpected("a command-line argument is not valid UTF-8");
    }
    if (!exec.empty()) exec += ' ';
    exec += quote_exec_arg(arg);
  }
  // Field codes go in after the arguments, so a '%' in them is not doubled.
  if (!field_codes.empty()) {
    exec += ' ';
    exec += field_codes;
  }
  return escape_value(exec);
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  // GLib applies 0700 only to the directories it creates; existing ones keep their mode, and an
  // existing directory is not an error.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot create " + dir.string() + ": " + base::errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> make_own_dirs(const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) return made;
  struct stat st {};
  // stat follows symbolic links, so the mode is checked and set on the target directory.
  if (stat(dir.c_str(), &st) != 0) {
    return std::unexpected("cannot create " + dir.string() + ": " + base::errno_text(errno));
  }
  // The 07777 mask also takes in setuid, setgid and sticky bits, so any of these set triggers the
  // chmod too.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot restrict " + dir.string() + ": " + base::errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  // EEXIST is accepted here; the open and fstat below decide whether the existing entry is usable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + ": " + base::errno_text(errno));
  }
  // O_NOFOLLOW with O_DIRECTORY makes the open fail for a symbolic link or a non-directory. The
  // checks below run on this descriptor, so they apply to the object actually opened.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(dir.string() + " is not a usable directory: " + base::errno_text(errno));
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = base::errno_text(errno);
  } else if (st.st_uid != geteuid()) {
    problem = "it belongs to another user";
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    problem = base::errno_text(errno);
  }
  // The descriptor is closed on every path before the problem text is returned.
  close(fd);
  if (!problem.empty()) return std::unexpected(dir.string() + " can't be used: " + problem);
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& file, std::string_view contents,
                                                   unsigned mode) {
  // For example, /a/b.conf gets a temporary /a/.b.conf.XXXXXX. It sits in the same directory, so
  // the rename stays on one filesystem and replaces the name in a single step.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot write " + file.string() + ": " + base::errno_text(errno));
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    close(fd);
    unlink(tmpl.c_str());
    return std::unexpected("cannot write " + file.string() + ": " + base::errno_text(err));
  };
  size_t done = 0;
  // The loop covers short writes, and EINTR retries the same slice.
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set before the rename, and fsync puts the contents on disk before the name
  // switches. Readers see either the old file or the complete new one.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return std::unexpected("cannot write " + file.string() + ": " + base::errno_text(err));
  }
  // On any failure the temporary file is unlinked, and the existing file keeps its old contents.
  if (rename(tmpl.c_str(), file.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return std::unexpected("cannot write " + file.string() + ": " + base::errno_text(err));
  }
  return {};
}

namespace {

// Filled by the communicate callback. done ends the wait loop, ok means output was read to its
// end, and timed_out is set by the timer.
struct CommandRun {
  bool done = false;
  bool timed_out = false;
  bool ok = false;
  std::string error_output;
  std::string failure;
};

// Skips leading blanks, keeps text up to the first newline and at most 300 bytes. For example, "\n
// boom\nmore" gives "boom".
std::string first_line(const char* text) {
  if (text == nullptr) return {};
  std::string s(text);
  auto start = s.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  s.erase(0, start);
  if (auto end = s.find('\n'); end != std::string::npos) s.erase(end);
  if (s.size() > 300) s.resize(300);
  return s;
}

}  // namespace

std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected("no program to run");
  const std::string& name = argv.front();
  std::vector<const char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(a.c_str());
  c_argv.push_back(nullptr);

  GMainContext* context = g_main_context_new();
  // Made the thread default so GSubprocess's asynchronous callbacks are dispatched on this
  // context, which the loops below iterate, not on the application's main loop.
  g_main_context_push_thread_default(context);

  GError* error = nullptr;
  // stdout is discarded and only stderr is piped, because only its first line goes into error
  // texts.
  GSubprocess* process =
      g_subprocess_newv(c_argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_INHERIT |
                                                      G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
                        &error);
  // Every exit path pops and unrefs the context it pushed.
  if (process == nullptr) {
    std::string text = name + " could not be started: " + error->message;
    g_error_free(error);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::unexpected(text);
  }

  CommandRun run;
  GCancellable* cancellable = g_cancellable_new();
  // run lives on this frame; the loop below returns only after this callback has set done.
  g_subprocess_communicate_async(
      process, nullptr, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<CommandRun*>(data);
        GBytes* err_bytes = nullptr;
        GError* err = nullptr;
        if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, nullptr, &err_bytes,
                                            &err)) {
          if (err_bytes != nullptr) {
            gsize size = 0;
            const char* bytes = static_cast<const char*>(g_bytes_get_data(err_bytes, &size));
            char* text =
                g_utf8_make_valid(bytes != nullptr ? bytes : "", static_cast<gssize>(size));
            r->error_output = first_line(text);
            g_free(text);
            g_bytes_unref(err_bytes);
          }
          r->ok = true;
        } else {
          r->failure = err->message;
          g_error_free(err);
        }
        r->done = true;
      },
      &run);

  // When the limit passes, the process is killed and the communicate call cancelled; its callback
  // then reports failure and sets done. timed_out is checked first, so the time message wins over
  // that failure.
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  struct TimerData {
    CommandRun* run;
    GSubprocess* process;
    GCancellable* cancellable;
  } timer_data{&run, process, cancellable};
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<TimerData*>(data);
        t->run->timed_out = true;
        g_subprocess_force_exit(t->process);
        g_cancellable_cancel(t->cancellable);
        return G_SOURCE_REMOVE;
      },
      &timer_data, nullptr);
  g_source_attach(timer, context);

  while (!run.done) g_main_context_iteration(context, TRUE);
  // Destroyed before timer_data, which lives on this frame, goes out of scope, so the callback can
  // no longer fire.
  g_source_destroy(timer);
  g_source_unref(timer);

  std::expected<void, std::string> outcome;
  if (run.timed_out) {
    outcome =
        std::unexpected(name + " did not finish within " + std::to_string(limit.count()) + " ms");
  } else if (!run.ok) {
    outcome = std::unexpected(name + " failed: " + run.failure);
  } else {
    // The output has been read to its end; wait for the exit status as well.
    bool waited = false;
    // Reaching end of output does not guarantee the process has exited, so the exit status is
    // waited for separately.
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &waited);
    while (!waited) g_main_context_iteration(context, TRUE);
    std::string detail = run.error_output.empty() ? "" : ": " + run.error_output;
    // The exit status is read only for a process that exited normally.
    if (g_subprocess_get_if_signaled(process)) {
      outcome = std::unexpected(name + " was killed by signal " +
                                std::to_string(g_subprocess_get_term_sig(process)) + detail);
    } else if (int status = g_subprocess_get_exit_status(process); status != 0) {
      outcome = std::unexpected(name + " exited with status " + std::to_string(status) + detail);
    }
  }

  g_object_unref(cancellable);
  g_object_unref(process);
  // Let anything the run left on the private context finish before it goes away.
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace wv::xdg
