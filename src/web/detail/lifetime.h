// Lifetime helpers of the web-view layer: signals bound to weakly held objects. The
// main-thread rule and the hand-over marks are web/main_thread.h's.
#pragma once

#include <memory>

#include <glib-object.h>

#include "web/main_thread.h"

namespace wv {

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
