// The calling page's URL reaches the grant check from the page: parse it and match it against
// the two kinds of remote pattern, and use the input as a pattern and a label glob too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/glob.h"
#include "context/url_pattern.h"

using namespace lumra::context;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const UrlPattern exact = *UrlPattern::compile("https://app.example.com:8443/*");
  static const UrlPattern wildcard = *UrlPattern::compile("https://*.example.com/*");
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = read_page_url(input)) {
    bool e = exact.matches(*url);
    bool w = wildcard.matches(*url);
    // A match always means an https page on the pattern's host.
    if (e && (url->scheme != "https" || url->host != "app.example.com")) __builtin_trap();
    if (w && !url->host->ends_with(".example.com")) __builtin_trap();
  }
  if (auto pattern = UrlPattern::compile(input)) (void)pattern->matches("https://a.example.com/");
  if (auto glob = GlobPattern::compile(input.substr(0, 64))) (void)glob->matches("main");
  return 0;
}
