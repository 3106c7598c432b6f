#include "facilities/xdg.h"

#include <gio/gio.h>
#include <glib.h>

namespace wv::xdg {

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
    exec += field_codes;
  }
  return escape_value(exec);
}

namespace {

struct CommandRun {
  bool done = false;
  bool timed_out = false;
  bool ok = false;
  std::string error_output;
  std::string failure;
};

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
  g_main_context_push_thread_default(context);

  GError* error = nullptr;
  GSubprocess* process =
      g_subprocess_newv(c_argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_INHERIT |
                                                      G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
                        &error);
  if (process == nullptr) {
    std::string text = name + " could not be started: " + error->message;
    g_error_free(error);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::unexpected(text);
  }

  CommandRun run;
  GCancellable* cancellable = g_cancellable_new();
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
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &waited);
    while (!waited) g_main_context_iteration(context, TRUE);
    std::string detail = run.error_output.empty() ? "" : ": " + run.error_output;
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
