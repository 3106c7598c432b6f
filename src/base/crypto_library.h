// OpenSSL's libcrypto, opened when it is first needed (the session file's cipher, or the HTTP
// client's TLS) rather than when the program starts: loading it is about a millisecond and a
// half of start-up that the first window would otherwise wait for.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace base::openssl {

// The functions the program calls itself. OpenSSL is set up once they are handed out, without
// its clean-up at exit: a transfer may still run on a detached thread when the process exits
// (a sync request as the user quits), and OpenSSL must not tear its locks down under it.
struct Library {
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_EncryptInit_ex) encrypt_init;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final;
  decltype(&::EVP_DecryptInit_ex) decrypt_init;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened.
const Library* library();

}  // namespace base::openssl
