#include <glib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/diagnostic.h"
#include "web/app.h"
#include "web/lifetime.h"

namespace wv {
namespace {
std::thread::id g_main_thread = std::this_thread::get_id();

using Work = std::function<void()>;

gboolean run_posted(gpointer data) {
  taken_over(data);
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// Frees the closure whether it ran or not (a source dropped at exit never runs).
void free_posted(gpointer data) {
  taken_over(data);
  delete static_cast<Work*>(data);
}
}  // namespace

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

void main_thread_violation(const char* where) {
  base::write_stderr_line(std::string(where) + " called off the main thread");
  std::abort();
}

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // Always queued for the main loop. g_main_context_invoke would run it on this thread
  // whenever no thread holds the main context: before the loop starts and after it ends.
  auto* posted = new Work(std::move(work));
  handed_over(posted);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

void run_on_main_sync(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  run_on_main([&] {
    work();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return done; });
}

}  // namespace wv
