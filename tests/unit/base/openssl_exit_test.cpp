// A transfer may still run on a detached thread when the process exits: OpenSSL must then
// still be whole. Once the HTTP library is loaded the way the client loads it, OpenSSL must
// not have tied its clean-up to the exit of the process.
//
// Its own program, so that nothing else sets OpenSSL up first. It checks from the first
// handler registered for exit, which runs after any that OpenSSL registered later.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

#include "base/crypto_library.h"
#include "base/curl_library.h"

namespace {

bool loaded = false;  // otherwise the exit status already says what failed

void check_openssl_at_exit() {
  if (!loaded) return;
  // After OpenSSL's clean-up, any further set-up is refused.
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    std::fputs("FAIL: OpenSSL was cleaned up at exit, under any transfer still running\n", stderr);
    _exit(1);
  }
  std::fputs("OpenSSL still whole at exit\n", stderr);
  _exit(0);
}

}  // namespace

int main() {
  std::atexit(check_openssl_at_exit);
  if (!base::curl::library()) {
    std::fprintf(stderr, "FAIL: libcurl did not load: %s\n", base::curl::load_error().c_str());
    return 1;
  }
  if (!base::openssl::library()) {
    std::fputs("FAIL: libcrypto did not load\n", stderr);
    return 1;
  }
  loaded = true;
  return 0;
}
