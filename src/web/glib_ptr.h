// Owning pointers for GLib objects that outlive one scope: held in a container, a member or a
// job that lives across callbacks. Within one function, g_autoptr, g_autofree and
// g_steal_pointer do the same.
#pragma once

#include <memory>

#include <glib-object.h>

namespace wv {

// Frees a pointer with `Unref` (g_object_unref, or a type's own unref function).
template <auto Unref>
struct GlibUnref {
  template <class T>
  void operator()(T* object) const {
    Unref(object);
  }
};

// One reference to a GLib object, given up with `Unref`.
template <class T, auto Unref = g_object_unref>
using GlibPtr = std::unique_ptr<T, GlibUnref<Unref>>;

// A GList that owns its elements: the list and one reference to each, given up with `Unref`.
template <auto Unref>
struct GlibListFree {
  void operator()(GList* list) const {
    g_list_free_full(list, [](gpointer element) { Unref(static_cast<ElementOf<Unref>>(element)); });
  }

 private:
  template <class F>
  struct Element;
  template <class R, class A>
  struct Element<R (*)(A)> {
    using type = A;
  };
  template <auto F>
  using ElementOf = typename Element<decltype(F)>::type;
};
template <auto Unref>
using GlibList = std::unique_ptr<GList, GlibListFree<Unref>>;

}  // namespace wv
