#include "base/crypto_library.h"

#include "base/shared_library.h"

#ifndef LUMRA_CRYPTO_SONAME
#error "LUMRA_CRYPTO_SONAME names the libcrypto the build was made against"
#endif

namespace base::openssl {
namespace {

// Only the first set-up of OpenSSL in the process decides whether it cleans up at exit.
bool set_up(void* handle, Library& l) {
  decltype(&::OPENSSL_init_crypto) init = nullptr;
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
  return ok && init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace

const Library* library() {
  // OpenSSL stays set up for the life of the process.
  static const std::optional<Library> once = open_library<Library>(LUMRA_CRYPTO_SONAME, set_up);
  return once ? &*once : nullptr;
}

}  // namespace base::openssl
