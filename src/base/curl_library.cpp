#include "base/curl_library.h"

#include "base/crypto_library.h"

#ifndef LUMRA_CURL_SONAME
#error "LUMRA_CURL_SONAME names the libcurl the build was made against"
#endif

// libcurl's LDAP and RTMP support bring GnuTLS along, and GnuTLS sets itself up as it is
// loaded: it reads its system settings, seeds its generator and registers its ciphers. This
// process never speaks TLS through it (libcurl's TLS is OpenSSL's, and only HTTP(S) is
// allowed), so that is memory spent for nothing. GnuTLS asks this hook before it does so;
// GIO's TLS module, the one user of GnuTLS that may share the process, defines the same hook
// and sets GnuTLS up itself.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() {
  return 1;
}

namespace base::curl {
namespace {

struct Loaded {
  Library library{};
  bool ok = false;
  std::string error;
};

#define LUMRA_CURL_SET_UP(F) F(global_init, curl_global_init)
struct SetUp {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_CURL_SET_UP)
};

Loaded open() {
  Loaded loaded;
  // libcurl's TLS is OpenSSL's: it is set up the program's way before libcurl sets it up its
  // own (and when it cannot be, libcurl fails to load for the same reason).
  (void)openssl::library();
  // Never closed: handles and callbacks of it live as long as the process.
  auto so = open_library(LUMRA_CURL_SONAME);
  if (!so) {
    loaded.error = "could not load libcurl: " + so.error();
    return loaded;
  }
  auto set_up = so->functions<SetUp>();
  auto library = so->functions<Library>();
  if (!set_up || !library) {
    loaded.error = "could not load libcurl: " + (set_up ? library.error() : set_up.error());
    return loaded;
  }
  if (CURLcode rc = set_up->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loaded.error = "could not initialise libcurl (code " + std::to_string(rc) + ")";
    return loaded;
  }
  loaded.library = *library;
  loaded.ok = true;
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = open();
  return once;
}

}  // namespace

const Library* library() {
  const Loaded& l = loaded();
  return l.ok ? &l.library : nullptr;
}

const std::string& load_error() {
  return loaded().error;
}

}  // namespace base::curl
