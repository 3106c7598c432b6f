#include "web/main_thread.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>

#include "base/diagnostic.h"

namespace wv {
namespace {
std::thread::id main_thread_id = std::this_thread::get_id();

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

// The main thread's wait for an answer that is about to come. When the main thread hands a
// task to a worker and the last such task's answer came within kQuick, the main loop looks
// for the answer for up to kQuick before it sleeps, giving way meanwhile to the worker (often
// on the same processor): the answer is then taken without a wake-up of the main thread.
// A task whose answer comes later (a network request) ends the looking until a quick answer
// comes again. Main thread only.
constexpr auto kQuick = std::chrono::microseconds(20);
struct HandOff {
  std::chrono::steady_clock::time_point at{};
  bool this_turn = false;
  bool quick = false;
} g_hand_off;

gboolean look_for_answer(GSource* source, gint* timeout) {
  *timeout = -1;
  auto& posted = **reinterpret_cast<Posted**>(source + 1);
  auto queued = [&] {
    std::lock_guard<std::mutex> g(posted.mutex);
    return !posted.queue.empty();
  };
  if (!on_main_thread() || !g_hand_off.this_turn) return FALSE;
  g_hand_off.this_turn = false;
  if (!g_hand_off.quick) return FALSE;
  const auto until = std::chrono::steady_clock::now() + kQuick;
  while (!queued()) {
    if (std::chrono::steady_clock::now() >= until) return FALSE;
    sched_yield();
  }
  return TRUE;
}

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
    if (g_hand_off.at != std::chrono::steady_clock::time_point{}) {
      g_hand_off.quick = std::chrono::steady_clock::now() - g_hand_off.at <= kQuick;
      g_hand_off.at = {};
    }
    work();
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {look_for_answer, nullptr, run_queued, nullptr, nullptr, nullptr};

Posted& posted_work() {
  static Posted* posted = [] {
    auto* p = new Posted;
    p->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->fd < 0) {
      base::write_stderr_line(std::string("wv: eventfd: ") + std::strerror(errno));
      std::abort();
    }
    GSource* source = g_source_new(&queue_funcs, sizeof(GSource) + sizeof(Posted*));
    *reinterpret_cast<Posted**>(source + 1) = p;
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
  return std::this_thread::get_id() == main_thread_id;
}

void main_thread_violation(const char* where) {
  base::write_stderr_line("wv: " + std::string(where) + " called off the main thread");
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

void handed_to_worker() {
  if (!on_main_thread()) return;
  g_hand_off.at = std::chrono::steady_clock::now();
  g_hand_off.this_turn = true;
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
