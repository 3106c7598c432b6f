// OpenSSL's libcrypto, opened when it is first needed (the session file's cipher, or the HTTP
// client's TLS) rather than when the program starts: loading it is about a millisecond and a
// half of start-up that the first window would otherwise wait for.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/library.h"

// The functions the program calls itself: member, and name in the library.
#define LUMRA_OPENSSL_FUNCTIONS(F)        \
  F(aes_256_gcm, EVP_aes_256_gcm)         \
  F(cipher_ctx_new, EVP_CIPHER_CTX_new)   \
  F(cipher_ctx_free, EVP_CIPHER_CTX_free) \
  F(cipher_ctx_ctrl, EVP_CIPHER_CTX_ctrl) \
  F(encrypt_init, EVP_EncryptInit_ex)     \
  F(encrypt_update, EVP_EncryptUpdate)    \
  F(encrypt_final, EVP_EncryptFinal_ex)   \
  F(decrypt_init, EVP_DecryptInit_ex)     \
  F(decrypt_update, EVP_DecryptUpdate)    \
  F(decrypt_final, EVP_DecryptFinal_ex)

namespace base::openssl {

// The functions the program calls itself. OpenSSL is set up once they are handed out, without
// its clean-up at exit: a transfer may still run on a detached thread when the process exits
// (a sync request as the user quits), and OpenSSL must not tear its locks down under it.
struct Library {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_OPENSSL_FUNCTIONS)
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened.
const Library* library();

}  // namespace base::openssl
