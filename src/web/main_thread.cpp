#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "web/app.h"

namespace wv {
namespace {
std::thread::id g_main_thread = std::this_thread::get_id();

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  delete work;
  return G_SOURCE_REMOVE;
}
}  // namespace

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(work)), nullptr);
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
