#include "base/sodium_library.h"

#include <dlfcn.h>

#include "base/shared_library.h"

#ifndef LUMRA_SODIUM_SONAME
#error "LUMRA_SODIUM_SONAME names the libsodium the build was made against"
#endif

namespace base::sodium {
namespace {

struct Loaded {
  Library library{};
  bool ok = false;
};

Loaded open_library() {
  Loaded loaded;
  // Never closed: once set up, the library stays for the life of the process.
  void* handle = dlopen(LUMRA_SODIUM_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return loaded;
  decltype(&::sodium_init) init = nullptr;
  Library& l = loaded.library;
  bool ok = find_symbol(handle, "sodium_init", init);
  ok = find_symbol(handle, "crypto_generichash", l.generichash) && ok;
  ok = find_symbol(handle, "crypto_sign_verify_detached", l.sign_verify_detached) && ok;
  // Below zero: no usable randomness or CPU features, and nothing in it can be trusted.
  loaded.ok = ok && init() >= 0;
  return loaded;
}

}  // namespace

const Library* library() {
  static const Loaded once = open_library();
  return once.ok ? &once.library : nullptr;
}

}  // namespace base::sodium
