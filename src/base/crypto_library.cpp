#include "base/crypto_library.h"

#include <optional>

#ifndef LUMRA_CRYPTO_SONAME
#error "LUMRA_CRYPTO_SONAME names the libcrypto the build was made against"
#endif

namespace base::openssl {
namespace {

#define LUMRA_OPENSSL_SET_UP(F) F(init, OPENSSL_init_crypto)
struct SetUp {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_OPENSSL_SET_UP)
};

// Only the first set-up of OpenSSL in the process decides whether it cleans up at exit.
std::optional<Library> open() {
  auto so = open_library(LUMRA_CRYPTO_SONAME);
  if (!so) return std::nullopt;
  auto set_up = so->functions<SetUp>();
  auto library = so->functions<Library>();
  if (!set_up || !library || set_up->init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    return std::nullopt;
  return *library;
}

}  // namespace

const Library* library() {
  // OpenSSL stays set up for the life of the process.
  static const std::optional<Library> once = open();
  return once ? &*once : nullptr;
}

}  // namespace base::openssl
