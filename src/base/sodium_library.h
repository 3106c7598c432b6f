// libsodium, opened when an update's signature is first checked rather than when the program
// starts: the check runs after the first page has loaded, and loading the library at start
// would hold up the first window.
#pragma once

#include <sodium.h>

namespace base::sodium {

// The functions the program calls itself, handed out once the library is set up.
struct Library {
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened or set up.
const Library* library();

}  // namespace base::sodium
