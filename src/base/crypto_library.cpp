#include "base/crypto_library.h"

#include <dlfcn.h>

#include "base/shared_library.h"

#ifndef LUMRA_CRYPTO_SONAME
#error "LUMRA_CRYPTO_SONAME names the libcrypto the build was made against"
#endif

namespace base::openssl {
namespace {

struct Loaded {
  Library library{};
  bool ok = false;
};

Loaded open_library() {
  Loaded loaded;
  // Never closed: OpenSSL stays set up for the life of the process.
  void* handle = dlopen(LUMRA_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return loaded;
  decltype(&::OPENSSL_init_crypto) init = nullptr;
  Library& l = loaded.library;
  bool ok = find_symbol(handle, "OPENSSL_init_crypto", init);
  ok = find_symbol(handle, "EVP_aes_256_gcm", l.aes_256_gcm) && ok;
  ok = find_symbol(handle, "EVP_CIPHER_CTX_new", l.cipher_ctx_new) && ok;
  ok = find_symbol(handle, "EVP_CIPHER_CTX_free", l.cipher_ctx_free) && ok;
  ok = find_symbol(handle, "EVP_CIPHER_CTX_ctrl", l.cipher_ctx_ctrl) && ok;
  ok = find_symbol(handle, "EVP_EncryptInit_ex", l.encrypt_init) && ok;
  ok = find_symbol(handle, "EVP_EncryptUpdate", l.encrypt_update) && ok;
  ok = find_symbol(handle, "EVP_EncryptFinal_ex", l.encrypt_final) && ok;
  ok = find_symbol(handle, "EVP_DecryptInit_ex", l.decrypt_init) && ok;
  ok = find_symbol(handle, "EVP_DecryptUpdate", l.decrypt_update) && ok;
  ok = find_symbol(handle, "EVP_DecryptFinal_ex", l.decrypt_final) && ok;
  // Only the first set-up of OpenSSL in the process decides whether it cleans up at exit.
  loaded.ok = ok && init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return loaded;
}

}  // namespace

const Library* library() {
  static const Loaded once = open_library();
  return once.ok ? &once.library : nullptr;
}

}  // namespace base::openssl
