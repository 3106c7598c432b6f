// Response heads line by line, as the transport hands them over: every header kept has a
// name without a colon and a value without leading blanks or a trailing line break,
// and the case-insensitive lookup finds the first header of each name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http_client.h"

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Response response;
  std::size_t lines_since_status = 0;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = end == std::string_view::npos ? input : input.substr(0, end + 1);
    input.remove_prefix(line.size());
    bool done = base::read_head_line(response.headers, line);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (done != bare.empty()) __builtin_trap();
    if (bare.starts_with("HTTP/")) {
      if (!response.headers.empty()) __builtin_trap();
      lines_since_status = 0;
    } else {
      ++lines_since_status;
    }
  }
  if (response.headers.size() > lines_since_status) __builtin_trap();
  for (const auto& [name, value] : response.headers) {
    if (name.find(':') != std::string::npos) __builtin_trap();
    if (name.find('\n') != std::string::npos) __builtin_trap();
    if (value.find('\n') != std::string::npos) __builtin_trap();
    if (!value.empty() && (value.back() == '\r' || value.front() == ' ' || value.front() == '\t'))
      __builtin_trap();
    auto found = response.header(name);
    if (!found) __builtin_trap();
    for (const auto& [other, first] : response.headers) {
      if (same_name(other, name)) {
        if (*found != first) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
