// libcurl, opened when the first request is made rather than when the program starts. Loading
// it takes what it pulls in along (its TLS stacks, LDAP, Kerberos and more), several
// milliseconds of start-up that the first window would otherwise wait for.
#pragma once

#include <curl/curl.h>

#include <string>

namespace base::curl {

// The functions the HTTP client calls; libcurl's global initialisation has run once they are
// handed out.
struct Library {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// The library, opened on the first call (from any thread; later calls wait for the first), or
// nullptr when it could not be opened; `load_error` then says why.
const Library* library();
const std::string& load_error();

}  // namespace base::curl
