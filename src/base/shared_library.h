// What the libraries the program opens at their first use share: opening one and finding its
// functions by name.
#pragma once

#include <dlfcn.h>

#include <optional>

namespace base {

// Sets out to the function name in a library opened with dlopen; false when it has none.
template <typename Fn>
bool find_symbol(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

// Opens the library soname for the life of the process (it is never closed); set_up finds its
// functions in the handle, sets the library up and says whether it is usable. None when the
// library is missing or unusable.
template <typename Library, typename SetUp>
std::optional<Library> open_library(const char* soname, SetUp set_up) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  Library library{};
  if (!set_up(handle, library)) return std::nullopt;
  return library;
}

}  // namespace base
