/*
 * Compiles the resolved allow and deny grant tables into URL and glob patterns and uses them to
 * decide whether a page call may run. build compiles both tables up front and fails on the first
 * bad pattern, so lookups never meet an invalid pattern. A call is refused when its command is
 * denied, has no allow grants, or has none whose origin and window or web-view labels fit; lookups
 * take the mutex held by pointer, which keeps the authority movable.
 */
#include "context/authority.h"

#include <algorithm>

namespace lumra::context {
namespace {

std::expected<CommandGrantTable, std::string> compile_table(const GrantSpecTable& specs) {
  CommandGrantTable table;
  for (const auto& [key, list] : specs) {
    // The key's entry is created even for an empty spec list, so an empty denied list still makes
    // the key denied.
    auto& out = table[key];
    out.reserve(list.size());
    for (const auto& spec : list) {
      CommandGrant grant;
      if (spec.remote_url) {
        auto pattern = UrlPattern::compile(*spec.remote_url);
        if (!pattern) return std::unexpected(pattern.error());
        grant.remote = std::move(*pattern);
      }
      // One loop compiles both label lists, pairing each spec list with the grant list it fills.
      for (auto [from, to] :
           {std::pair{&spec.windows, &grant.windows}, std::pair{&spec.webviews, &grant.webviews}}) {
        for (const auto& text : *from) {
          auto glob = GlobPattern::compile(text);
          if (!glob) return std::unexpected(glob.error());
          to->push_back(std::move(*glob));
        }
      }
      grant.scope_id = spec.scope_id;
      out.push_back(std::move(grant));
    }
  }
  return table;
}

// An empty pattern list matches no label.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& g) { return g.matches(label); });
}

}  // namespace

std::expected<PermissionAuthority, std::string> PermissionAuthority::build(
    ManifestMap manifests, const Resolution& resolution, bool app_commands_checked) {
  auto allowed = compile_table(resolution.allowed);
  if (!allowed) return std::unexpected(allowed.error());
  auto denied = compile_table(resolution.denied);
  if (!denied) return std::unexpected(denied.error());
  PermissionAuthority authority;
  authority.manifests_ = std::move(manifests);
  authority.allowed_ = std::move(*allowed);
  authority.denied_ = std::move(*denied);
  authority.app_commands_checked_ = app_commands_checked;
  return authority;
}

std::vector<const CommandGrant*> PermissionAuthority::matching_grants(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const wv::CallOrigin& origin) const {
  std::vector<const CommandGrant*> found;
  // The calling URL is read once, outside the lock; an unreadable URL matches no remote grant.
  std::optional<base::Url> url;
  if (!origin.local) {
    if (auto read = read_page_url(origin.url)) url = std::move(*read);
  }
  std::lock_guard guard(*lock_);
  // A denied entry wins over every allow grant of the same key.
  if (denied_.contains(std::string(key))) return found;
  auto it = allowed_.find(std::string(key));
  if (it == allowed_.end()) return found;
  for (const auto& grant : it->second) {
    // A remote grant needs a non-local call whose URL was read and matches; a grant without remote
    // covers only local calls.
    bool origin_ok =
        grant.remote ? (!origin.local && url && grant.remote->matches(*url)) : origin.local;
    if (!origin_ok) continue;
    // Either label is enough: a web-view match or a window match admits the grant.
    if (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label))
      found.push_back(&grant);
  }
  return found;
}

std::optional<std::string> PermissionAuthority::refuse(const wv::CallContext& call) const {
  // Without the app-command check the program's own commands pass unless explicitly denied.
  if (!app_commands_checked_ && !call.command.starts_with("plugin:")) {
    std::lock_guard guard(*lock_);
    if (!denied_.contains(call.command)) return std::nullopt;
    return wv::refusal_text(call.command);
  }
  if (matching_grants(call.command, call.window_label, call.webview_label, call.origin).empty())
    return wv::refusal_text(call.command);
  return std::nullopt;
}

}  // namespace lumra::context
