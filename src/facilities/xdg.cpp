/*
 * Writes freedesktop desktop-entry files and runs helper programs. escape_value and quote_exec_arg
 * produce the two layers of an Exec value. exec_value quotes each argument by Exec rules, joins
 * them, appends raw field codes, and escapes the whole as a string value. run_program spawns a
 * child with GSubprocess and waits for it synchronously on a private main context. It collects
 * standard output and the first line of standard error, under an optional time limit. run_command
 * is the simple form that keeps only the failure text.
 */
#include "facilities/xdg.h"

#include <fcntl.h>

#include <cerrno>

#include <gio/gio.h>
#include <glib.h>

#include "base/files.h"
#include "base/text.h"

namespace wv::xdg {

std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Readers drop the blanks that begin a value; a leading space survives only as "\s".
  if (value.starts_with(' ')) {
    // Only the first blank is escaped; once it is "\s", the blanks after it are no longer leading.
    // Example: "  x" becomes "\s x".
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

std::string quote_exec_arg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Empty arguments, and those with any reserved character, are put in double quotes; others go as
  // they are.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      // Percent is doubled in every argument, quoted or not, so it is never read as a field code.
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
  if (!field_codes.empty()) {
    exec += ' ';
    // Field codes such as %f are appended unquoted and unescaped, so the reader still sees them as
    // codes.
    exec += field_codes;
  }
  // String escaping comes after Exec quoting. An argument a\b becomes "a\\b" by quoting and
  // "a\\\\b" in the file; a reader undoes the two layers in reverse order.
  return escape_value(exec);
}

namespace {

// State shared by the communicate callback, the timer and the waiting loops: done ends the first
// loop, and ok tells whether output was collected.
struct CommandRun {
  bool done = false;
  bool timed_out = false;
  bool ok = false;
  std::string output;
  std::string error_output;
  std::string failure;
};

// Trims leading whitespace, cuts at the first newline and caps the result at 300 bytes, so stderr
// becomes one short detail. A null input gives an empty string.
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

// A main context of the run's own, the thread's default while the run lasts. Anything the
// run left on it finishes before it goes away.
class RunContext {
 public:
  // Pushing the context as the thread default makes GSubprocess deliver its async results here,
  // not on the application's main loop.
  RunContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~RunContext() {
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

void on_communicated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<CommandRun*>(data);
  g_autoptr(GBytes) out_bytes = nullptr;
  g_autoptr(GBytes) err_bytes = nullptr;
  g_autoptr(GError) error = nullptr;
  if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out_bytes, &err_bytes,
                                      &error)) {
    if (out_bytes != nullptr) {
      gsize size = 0;
      const char* bytes = static_cast<const char*>(g_bytes_get_data(out_bytes, &size));
      if (bytes != nullptr) run->output.assign(bytes, size);
    }
    if (err_bytes != nullptr) {
      gsize size = 0;
      const char* bytes = static_cast<const char*>(g_bytes_get_data(err_bytes, &size));
      // Standard error is made valid UTF-8 because it ends up inside error messages.
      g_autofree char* text =
          g_utf8_make_valid(bytes != nullptr ? bytes : "", static_cast<gssize>(size));
      run->error_output = first_line(text);
    }
    run->ok = true;
  } else {
    // This branch is also taken when the timer cancels the communication; run_program checks
    // timed_out before this failure text.
    run->failure = error->message;
  }
  run->done = true;
}

std::unexpected<RunFailure> failure(std::string text, std::string error_output = {},
                                    bool exited = false) {
  // exited is true only for a normal exit with a non-zero status.
  return std::unexpected(RunFailure{std::move(text), std::move(error_output), exited});
}

GSubprocessFlags flags_for(const RunOptions& options) {
  // Standard error is always piped for the detail line. Standard output is piped when the caller
  // wants it as text, else given the caller's descriptor, else silenced.
  unsigned flags = G_SUBPROCESS_FLAGS_STDERR_PIPE;
  if (options.inherit_input) flags |= G_SUBPROCESS_FLAGS_STDIN_INHERIT;
  if (options.output != nullptr)
    flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
  else if (options.output_fd < 0)
    flags |= G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
  return static_cast<GSubprocessFlags>(flags);
}

}  // namespace

std::expected<void, std::string> write_entry(const std::filesystem::path& path,
                                             std::string_view text) {
  if (auto made = base::make_dirs(path.parent_path()); !made)
    return std::unexpected(made.error().text());
  if (auto written = base::write_file_atomic(path, text, 0644); !written)
    return std::unexpected(written.error().text());
  return {};
}

std::expected<void, RunFailure> run_program(const std::vector<std::string>& argv,
                                            const RunOptions& options) {
  if (argv.empty()) return failure("no program to run");
  const std::string& name = argv.front();
  std::vector<const char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(a.c_str());
  c_argv.push_back(nullptr);

  CommandRun run;  // outlives the context: what is left on it finishes first
  RunContext context;
  g_autoptr(GError) error = nullptr;
  // The launcher gives the program standard input, output and error and nothing else: every
  // other descriptor of this process is closed in the child.
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(flags_for(options));
  for (const auto& [variable, value] : options.environment)
    g_subprocess_launcher_setenv(launcher, variable.c_str(), value.c_str(), TRUE);
  if (options.output == nullptr && options.output_fd >= 0) {
    // The descriptor is duplicated, close-on-exec and numbered 3 or higher, because the launcher
    // takes ownership of what it is given. The caller's own descriptor stays open.
    int fd = fcntl(options.output_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      return failure(name + " could not be started: " + base::errno_text(errno));
    }
    g_subprocess_launcher_take_stdout_fd(launcher, fd);
  }
  g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, c_argv.data(), &error);
  if (process == nullptr) return failure(name + " could not be started: " + error->message);

  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_subprocess_communicate_async(process, nullptr, cancellable, on_communicated, &run);

  struct TimerData {
    CommandRun* run;
    GSubprocess* process;
    GCancellable* cancellable;
  } timer_data{&run, process, cancellable};
  g_autoptr(GSource) timer = nullptr;
  // A limit of zero or less means no time limit.
  if (options.limit.count() > 0) {
    timer = g_timeout_source_new(static_cast<guint>(options.limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<TimerData*>(data);
          t->run->timed_out = true;
          // Killing the child and cancelling the communication together make on_communicated run,
          // so done gets set.
          g_subprocess_force_exit(t->process);
          g_cancellable_cancel(t->cancellable);
          return G_SOURCE_REMOVE;
        },
        &timer_data, nullptr);
    g_source_attach(timer, context.get());
  }

  while (!run.done) g_main_context_iteration(context.get(), TRUE);
  // Destroying the timer keeps it from firing later with pointers into this returning stack frame.
  if (timer != nullptr) g_source_destroy(timer);

  if (run.timed_out) {
    return failure(name + " did not finish within " + std::to_string(options.limit.count()) +
                   " ms");
  }
  if (!run.ok) return failure(name + " failed: " + run.failure);
  // The output has been read to its end; wait for the exit status as well.
  bool waited = false;
  // The exit status is readable only after the wait completes; the loop turns the context until
  // the callback sets waited.
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &waited);
  while (!waited) g_main_context_iteration(context.get(), TRUE);
  std::string detail = run.error_output.empty() ? "" : ": " + run.error_output;
  // A child killed by a signal is reported as such before its exit status is looked at.
  if (g_subprocess_get_if_signaled(process)) {
    return failure(name + " was killed by signal " +
                       std::to_string(g_subprocess_get_term_sig(process)) + detail,
                   run.error_output);
  }
  if (int status = g_subprocess_get_exit_status(process); status != 0) {
    return failure(name + " exited with status " + std::to_string(status) + detail,
                   run.error_output, true);
  }
  // Output is handed over only on success.
  if (options.output != nullptr) *options.output = std::move(run.output);
  return {};
}

std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit) {
  RunOptions options;
  options.limit = limit;
  // The child shares this process's standard input; only the text of a failure is kept.
  options.inherit_input = true;
  if (auto ran = run_program(argv, options); !ran) return std::unexpected(ran.error().text);
  return {};
}

}  // namespace wv::xdg
