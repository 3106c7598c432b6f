// Deep links and second launches: the input is an argument list (entries separated by a 0
// byte, the program path first), or with a leading 0x01 byte the deep-link event's payload.
// A second launch's link that the deep-link facility takes must come through its new-URL
// event unchanged, and every routed link keeps to the routing table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/facilities.h"
#include "app/handlers.h"
#include "auth/callback.h"

namespace {

using lumra::app::LinkRoute;

void check_route(std::string_view link) {
  auto routed = lumra::app::route_link(link);
  if (routed.route != LinkRoute::SignInCode && !routed.code.empty()) __builtin_trap();
  switch (routed.route) {
    case LinkRoute::SignInCode:
      if (!lumra::auth::is_valid_sign_in_code(routed.code)) __builtin_trap();
      break;
    case LinkRoute::Mini:
    case LinkRoute::Glance: {
      std::string_view trimmed = link;
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      if (trimmed != (routed.route == LinkRoute::Mini ? "lumra://mini" : "lumra://glance"))
        __builtin_trap();
      break;
    }
    case LinkRoute::Open:
      if (!link.starts_with("lumra://")) __builtin_trap();
      break;
    case LinkRoute::Ignore:
      if (link.starts_with("lumra://")) __builtin_trap();
      break;
  }
}

const std::shared_ptr<wv::DeepLinks>& facility() {
  static auto links = lumra::app::make_deep_links({"lumra"}, "/usr/bin/lumra");
  return links;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('\x01')) {
    if (auto urls = lumra::app::deep_link_event_urls(input.substr(1)))
      for (const auto& url : *urls) check_route(url);
    return 0;
  }

  std::vector<std::string> args;
  while (true) {
    std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  // The facility's part of a second launch, then the event it sends.
  if (auto link = facility()->handle_second_launch(args)) {
    if (args.size() != 2) __builtin_trap();
    auto payload = wv::DeepLinks::new_url_payload({*link}).dump();
    auto urls = lumra::app::deep_link_event_urls(payload);
    if (!urls || urls->size() != 1 || (*urls)[0] != *link) __builtin_trap();
    check_route((*urls)[0]);
  }
  // The program's own part: every argument that is a lumra link, in order.
  auto links = lumra::app::deep_link_args(args);
  for (auto link : links) {
    if (!link.starts_with("lumra://")) __builtin_trap();
    check_route(link);
  }
  (void)lumra::app::has_hidden_flag(args);
  return 0;
}
