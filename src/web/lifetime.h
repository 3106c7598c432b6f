// Lifetime helpers of the web-view layer: signals bound to weakly held objects, and the
// main-thread rule made checkable.
#pragma once

#include <glib-object.h>

#include <memory>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

namespace wv {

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

bool on_main_thread();
[[noreturn]] void main_thread_violation(const char* where);

// GTK and WebKit objects are touched on the main thread only; debug builds check it.
#ifdef NDEBUG
#define WV_ASSERT_MAIN() ((void)0)
#else
#define WV_ASSERT_MAIN() (::wv::on_main_thread() ? (void)0 : ::wv::main_thread_violation(__func__))
#endif

// Connects handler to a signal of instance with a weak reference to target as its data:
// the handler gets the std::weak_ptr<T>* (see weak_target) and the reference is freed with
// the connection, so a handler never outlives what it points to nor keeps it alive.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback handler,
                    const std::shared_ptr<T>& target, GConnectFlags flags = GConnectFlags(0)) {
  return g_signal_connect_data(
      instance, signal, handler, new std::weak_ptr<T>(target),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); }, flags);
}

// The target of a connect_weak handler, or null once it is gone.
template <class T>
std::shared_ptr<T> weak_target(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

}  // namespace wv
