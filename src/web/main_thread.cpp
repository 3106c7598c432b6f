#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/diagnostic.h"
#include "web/app.h"
#include "web/lifetime.h"

namespace wv {
namespace {
std::thread::id g_main_thread = std::this_thread::get_id();

using Work = std::function<void()>;

// Work that other threads post to the main loop: a queue of its own, and one source on the
// default main context that waits on an eventfd and runs the queue. A thread that posts never
// takes the main context's lock (a post that met the main thread inside its loop could wait
// for that lock and be woken again, some tens of microseconds for each answer from a worker);
// it writes to the eventfd only when the queue was empty, and that write alone wakes a main
// loop that sleeps. The queue and its source live as long as the process: work still queued
// when the loop has ended stays there.
struct Posted {
  std::mutex mutex;
  std::deque<Work> queue;
  int fd = -1;
};

gboolean run_queued(GSource*, GSourceFunc, gpointer data) {
  auto& posted = *static_cast<Posted*>(data);
  std::uint64_t count;
  while (read(posted.fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // One at a time, so that work which runs a nested loop lets the rest run inside it.
  for (;;) {
    Work work;
    {
      std::lock_guard<std::mutex> g(posted.mutex);
      if (posted.queue.empty()) break;
      work = std::move(posted.queue.front());
      posted.queue.pop_front();
    }
    taken_over(&posted);
    work();
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {nullptr, nullptr, run_queued, nullptr, nullptr, nullptr};

Posted& posted_work() {
  static Posted* posted = [] {
    auto* p = new Posted;
    p->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->fd < 0) {
      base::write_stderr_line(std::string("wv: eventfd: ") + std::strerror(errno));
      std::abort();
    }
    GSource* source = g_source_new(&queue_funcs, sizeof(GSource));
    g_source_set_name(source, "wv: posted work");
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(source, TRUE);
    g_source_add_unix_fd(source, p->fd, G_IO_IN);
    g_source_set_callback(source, nullptr, p, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);  // the context holds it
    return p;
  }();
  return *posted;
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
  // Always queued for the main loop, also before the loop starts and after it ends.
  Posted& posted = posted_work();
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(posted.mutex);
    was_empty = posted.queue.empty();
    posted.queue.push_back(std::move(work));
  }
  handed_over(&posted);
  if (was_empty) {
    const std::uint64_t one = 1;
    while (write(posted.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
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
