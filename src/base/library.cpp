/*
 * Wraps the dynamic loader. open_library binds every symbol at once (RTLD_NOW) and keeps the
 * symbols from later loads (RTLD_LOCAL). After close the handle is null, so find returns nullptr
 * and a second close does nothing.
 */
#include "base/library.h"

#include <dlfcn.h>

namespace base {

void* SharedLibrary::find(const char* symbol) const {
  // A null handle would search the whole process.
  return handle_ != nullptr ? dlsym(handle_, symbol) : nullptr;
}

void SharedLibrary::close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

std::expected<SharedLibrary, std::string> open_library(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : soname);
  }
  return SharedLibrary(handle, soname);
}

}  // namespace base
