// What the libraries the program opens at their first use share: finding a function by name.
#pragma once

#include <dlfcn.h>

namespace base {

// Sets out to the function name in a library opened with dlopen; false when it has none.
template <typename Fn>
bool find_symbol(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  return out != nullptr;
}

}  // namespace base
