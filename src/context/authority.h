// The permission authority: every page call is checked against the command-grant table
// before any handler runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/glob.h"
#include "context/permissions.h"
#include "context/url_pattern.h"
#include "web/call.h"

namespace lumra::context {

// One resolved grant of one command key, its patterns compiled.
struct CommandGrant {
  std::optional<UrlPattern> remote;  // nothing: pages of the local page origin
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>>;

class PermissionAuthority final : public wv::CallGuard {
 public:
  // Compiles every pattern of the resolution; a pattern that does not compile is an error.
  static std::expected<PermissionAuthority, std::string> build(ManifestMap manifests,
                                                               const Resolution& resolution,
                                                               bool app_commands_checked);

  // The grants of `key` that cover a call from this window and web view with this origin.
  std::vector<const CommandGrant*> matching_grants(std::string_view key,
                                                   std::string_view window_label,
                                                   std::string_view webview_label,
                                                   const wv::CallOrigin& origin) const;

  std::optional<std::string> refuse(const wv::CallContext& call) const override;

  const ManifestMap& manifests() const { return manifests_; }
  const CommandGrantTable& allowed() const { return allowed_; }
  const CommandGrantTable& denied() const { return denied_; }
  bool app_commands_checked() const { return app_commands_checked_; }

 private:
  PermissionAuthority() = default;

  ManifestMap manifests_;
  CommandGrantTable allowed_;
  CommandGrantTable denied_;
  bool app_commands_checked_ = true;
  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
};

}  // namespace lumra::context
