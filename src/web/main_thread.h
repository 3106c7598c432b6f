// The main thread: GTK and WebKit objects live there and are touched only there. Work from
// other threads is posted to its loop; debug builds check the rule where it matters.
#pragma once

#include <functional>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

namespace wv {

// Posts work to the main loop; on the main thread it runs at once. From any other thread it
// waits for the main thread, also while no loop runs (work posted after the loop has ended
// never runs).
void run_on_main(std::function<void()> work);
// Runs work on the main loop and waits for it.
void run_on_main_sync(const std::function<void()>& work);
bool on_main_thread();
[[noreturn]] void main_thread_violation(const char* where);

// GTK and WebKit objects are touched on the main thread only; debug builds check it.
#ifdef NDEBUG
#define WV_ASSERT_MAIN() ((void)0)
#else
#define WV_ASSERT_MAIN() (::wv::on_main_thread() ? (void)0 : ::wv::main_thread_violation(__func__))
#endif

// GLib hands data to another thread under locks of its own (futexes) that ThreadSanitizer
// does not see, GLib not being instrumented. Where our data crosses threads that way, the
// sender marks it handed over before giving it to GLib and the receiver marks it taken
// before reading it, so that the sanitizer build knows the one happens before the other.
// Nothing in other builds.
inline void handed_over(const void* what) {
#ifdef __SANITIZE_THREAD__
  __tsan_release(const_cast<void*>(what));
#else
  (void)what;
#endif
}
inline void taken_over(const void* what) {
#ifdef __SANITIZE_THREAD__
  __tsan_acquire(const_cast<void*>(what));
#else
  (void)what;
#endif
}

}  // namespace wv
