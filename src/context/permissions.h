// Permission manifests, capabilities and their resolution into command grants.
//
// A manifest (keyed "__app-acl__", "core:window", "notification", ...) defines permissions by
// identifier, each allowing or denying commands, and an optional default set. A capability
// grants permissions and sets to windows and page origins. Resolution expands the capabilities
// into a table from command key to the grants that allow it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::context {

// The manifest of the program's own commands; its commands keep their bare names.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct PermissionDef {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;   // command names
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // "id" (same manifest) or "key:id"
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionDef> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<nlohmann::json> scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // "id" (the app manifest) or "key:id"
};

// One grant as resolved at build time, before its patterns are compiled.
struct GrantSpec {
  std::optional<std::string> remote_url;  // nothing: the local page origin
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;

  bool operator==(const GrantSpec&) const = default;
};

using GrantSpecTable = std::map<std::string, std::vector<GrantSpec>>;

struct Resolution {
  GrantSpecTable allowed;
  GrantSpecTable denied;
};

// Reads one manifest declaration. Its "commands" list stands for an "allow-" and a "deny-"
// definition per command; "permissions" lists further definitions; "default" is the default set.
// Returns the manifest key and the manifest.
std::expected<std::pair<std::string, PermissionManifest>, std::string> manifest_from_json(
    const nlohmann::json& doc);

// Reads one capability declaration. Every "{name}" in a remote URL is replaced by vars[name].
std::expected<Capability, std::string> capability_from_json(
    const nlohmann::json& doc, const std::map<std::string, std::string>& vars);

// "plugin:" + key without a leading "core:" + "|" + command; bare for the app manifest.
std::string command_key(std::string_view manifest_key, std::string_view command);

// "allow-" or "deny-" + the command with every "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The definitions a reference stands for, sets expanded recursively, in order (a definition
// reached twice appears twice). `context_key` is the manifest that owns a reference without a key.
std::expected<std::vector<std::pair<std::string, const PermissionDef*>>, std::string>
expand_reference(const ManifestMap& manifests, std::string_view context_key, std::string_view ref);

// Resolves the capabilities, taken in identifier order, against the manifests.
std::expected<Resolution, std::string> resolve(const ManifestMap& manifests,
                                               std::vector<Capability> capabilities);

}  // namespace lumra::context
