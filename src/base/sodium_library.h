// libsodium, opened when an update's signature is first checked rather than when the program
// starts: the check runs after the first page has loaded, and loading the library at start
// would hold up the first window.
#pragma once

#include <sodium.h>

#include "base/library.h"

// The functions the program calls itself: member, and name in the library.
#define LUMRA_SODIUM_FUNCTIONS(F)    \
  F(generichash, crypto_generichash) \
  F(sign_verify_detached, crypto_sign_verify_detached)

namespace base::sodium {

// The functions the program calls itself, handed out once the library is set up.
struct Library {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_SODIUM_FUNCTIONS)
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened or set up.
const Library* library();

}  // namespace base::sodium
