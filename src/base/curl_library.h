// libcurl, opened when the first request is made rather than when the program starts. Loading
// it takes what it pulls in along (its TLS stacks, LDAP, Kerberos and more), several
// milliseconds of start-up that the first window would otherwise wait for.
#pragma once

#include <string>

#include <curl/curl.h>

#include "base/library.h"

// The functions the HTTP client calls: member, and name in the library.
#define LUMRA_CURL_FUNCTIONS(F)                    \
  F(easy_init, curl_easy_init)                     \
  F(easy_setopt, curl_easy_setopt)                 \
  F(easy_perform, curl_easy_perform)               \
  F(easy_getinfo, curl_easy_getinfo)               \
  F(easy_cleanup, curl_easy_cleanup)               \
  F(easy_reset, curl_easy_reset)                   \
  F(easy_strerror, curl_easy_strerror)             \
  F(slist_append, curl_slist_append)               \
  F(slist_free_all, curl_slist_free_all)           \
  F(share_init, curl_share_init)                   \
  F(share_setopt, curl_share_setopt)               \
  F(multi_init, curl_multi_init)                   \
  F(multi_add_handle, curl_multi_add_handle)       \
  F(multi_remove_handle, curl_multi_remove_handle) \
  F(multi_perform, curl_multi_perform)             \
  F(multi_poll, curl_multi_poll)                   \
  F(multi_info_read, curl_multi_info_read)         \
  F(multi_strerror, curl_multi_strerror)           \
  F(multi_cleanup, curl_multi_cleanup)

namespace base::curl {

// The functions the HTTP client calls; libcurl's global initialisation has run once they are
// handed out.
struct Library {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_CURL_FUNCTIONS)
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened; `load_error` then says why.
const Library* library();
const std::string& load_error();

}  // namespace base::curl
