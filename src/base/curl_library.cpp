#include "base/curl_library.h"

#include "base/crypto_library.h"

#include <dlfcn.h>

#include "base/shared_library.h"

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

template <typename Fn>
bool find(void* handle, const char* name, Fn& out, std::string& error) {
  if (find_symbol(handle, name, out)) return true;
  if (error.empty()) error = std::string("libcurl lacks ") + name;
  return false;
}

Loaded open_library() {
  Loaded loaded;
  // libcurl's TLS is OpenSSL's: it is set up the program's way before libcurl sets it up its
  // own (and when it cannot be, libcurl fails to load for the same reason).
  (void)openssl::library();
  // Never closed: handles and callbacks of it live as long as the process.
  void* handle = dlopen(LUMRA_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    loaded.error = std::string("could not load libcurl: ") + (why ? why : LUMRA_CURL_SONAME);
    return loaded;
  }
  Library& l = loaded.library;
  std::string& e = loaded.error;
  decltype(&::curl_global_init) global_init = nullptr;
  bool ok = find(handle, "curl_global_init", global_init, e);
  ok = find(handle, "curl_easy_init", l.easy_init, e) && ok;
  ok = find(handle, "curl_easy_setopt", l.easy_setopt, e) && ok;
  ok = find(handle, "curl_easy_perform", l.easy_perform, e) && ok;
  ok = find(handle, "curl_easy_getinfo", l.easy_getinfo, e) && ok;
  ok = find(handle, "curl_easy_cleanup", l.easy_cleanup, e) && ok;
  ok = find(handle, "curl_easy_reset", l.easy_reset, e) && ok;
  ok = find(handle, "curl_easy_strerror", l.easy_strerror, e) && ok;
  ok = find(handle, "curl_slist_append", l.slist_append, e) && ok;
  ok = find(handle, "curl_slist_free_all", l.slist_free_all, e) && ok;
  ok = find(handle, "curl_share_init", l.share_init, e) && ok;
  ok = find(handle, "curl_share_setopt", l.share_setopt, e) && ok;
  ok = find(handle, "curl_multi_init", l.multi_init, e) && ok;
  ok = find(handle, "curl_multi_add_handle", l.multi_add_handle, e) && ok;
  ok = find(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) && ok;
  ok = find(handle, "curl_multi_perform", l.multi_perform, e) && ok;
  ok = find(handle, "curl_multi_poll", l.multi_poll, e) && ok;
  ok = find(handle, "curl_multi_info_read", l.multi_info_read, e) && ok;
  ok = find(handle, "curl_multi_strerror", l.multi_strerror, e) && ok;
  ok = find(handle, "curl_multi_cleanup", l.multi_cleanup, e) && ok;
  if (!ok) return loaded;
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loaded.error = "could not initialise libcurl (code " + std::to_string(rc) + ")";
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = open_library();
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
