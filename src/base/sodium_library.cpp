#include "base/sodium_library.h"

#include "base/shared_library.h"

#ifndef LUMRA_SODIUM_SONAME
#error "LUMRA_SODIUM_SONAME names the libsodium the build was made against"
#endif

namespace base::sodium {
namespace {

// Below zero from sodium_init: no usable randomness or CPU features, and nothing in the
// library can be trusted.
bool set_up(void* handle, Library& l) {
  decltype(&::sodium_init) init = nullptr;
  bool ok = find_symbol(handle, "sodium_init", init);
  ok = find_symbol(handle, "crypto_generichash", l.generichash) && ok;
  ok = find_symbol(handle, "crypto_sign_verify_detached", l.sign_verify_detached) && ok;
  return ok && init() >= 0;
}

}  // namespace

const Library* library() {
  // Once set up, the library stays for the life of the process.
  static const std::optional<Library> once = open_library<Library>(LUMRA_SODIUM_SONAME, set_up);
  return once ? &*once : nullptr;
}

}  // namespace base::sodium
