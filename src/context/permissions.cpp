/*
 * Parses permission manifests and capabilities from JSON and resolves the capabilities into tables
 * of grant specs keyed by command. A manifest yields one allow and one deny definition per listed
 * command, its own definitions, an optional default set and named sets. resolve expands each
 * capability's permission references through sets, recursively and with cycle detection, to
 * definitions, turns each definition's commands into command keys and appends one grant spec per
 * origin of the capability.
 */
#include "context/permissions.h"

#include <algorithm>

namespace lumra::context {
namespace {

using nlohmann::json;

std::expected<std::vector<std::string>, std::string> string_list(const json& doc,
                                                                 std::string_view field,
                                                                 std::string_view where) {
  std::vector<std::string> out;
  auto it = doc.find(field);
  // A missing field is an empty list rather than an error.
  if (it == doc.end()) return out;
  if (!it->is_array())
    return std::unexpected(std::string(where) + ": " + std::string(field) + " is not a list");
  for (const auto& v : *it) {
    if (!v.is_string())
      return std::unexpected(std::string(where) + ": " + std::string(field) +
                             " holds a non-text entry");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<PermissionSet, std::string> set_from_json(const json& doc, std::string identifier,
                                                        std::string_view where) {
  if (!doc.is_object()) return std::unexpected(std::string(where) + ": set is not an object");
  PermissionSet set;
  set.identifier = std::move(identifier);
  // The description is optional; when present it must be text.
  if (auto d = doc.find("description"); d != doc.end()) {
    if (!d->is_string()) return std::unexpected(std::string(where) + ": bad description");
    set.description = d->get<std::string>();
  }
  auto members = string_list(doc, "permissions", where);
  if (!members) return std::unexpected(members.error());
  set.members = std::move(*members);
  return set;
}

// Splits "key:id" at its last colon; a reference without a colon belongs to `context_key`.
std::pair<std::string_view, std::string_view> split_reference(std::string_view context_key,
                                                              std::string_view ref) {
  // The last colon splits, so "core:window:allow-close" gives the key "core:window" and the id
  // "allow-close".
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {context_key, ref};
  return {ref.substr(0, colon), ref.substr(colon + 1)};
}

std::expected<void, std::string> expand_into(
    const ManifestMap& manifests, std::string_view context_key, std::string_view ref,
    std::vector<std::string>& stack,
    std::vector<std::pair<std::string, const PermissionDef*>>& out) {
  auto [key, id] = split_reference(context_key, ref);
  auto m = manifests.find(std::string(key));
  if (m == manifests.end())
    return std::unexpected("permission " + std::string(ref) + " names an unknown manifest " +
                           std::string(key));
  const PermissionManifest& manifest = m->second;
  // A definition with this id is taken before any set with the same id.
  if (auto p = manifest.permissions.find(std::string(id)); p != manifest.permissions.end()) {
    out.emplace_back(m->first, &p->second);
    return {};
  }
  const PermissionSet* set = nullptr;
  if (auto s = manifest.sets.find(std::string(id)); s != manifest.sets.end()) {
    set = &s->second;
  } else if (manifest.default_set && manifest.default_set->identifier == id) {
    set = &*manifest.default_set;
  }
  if (!set)
    return std::unexpected("permission " + std::string(id) + " is not defined in manifest " +
                           std::string(key));
  std::string qualified = m->first + ":" + set->identifier;
  // The stack holds the sets being expanded on the current path, so a set reached again through
  // its own members is a cycle, while the same set reached on two separate paths is expanded
  // twice.
  if (std::find(stack.begin(), stack.end(), qualified) != stack.end())
    return std::unexpected("permission set " + qualified + " contains itself");
  stack.push_back(qualified);
  for (const auto& member : set->members) {
    // Members are resolved in the set's manifest, so an unqualified member names a permission of
    // that manifest.
    auto r = expand_into(manifests, m->first, member, stack, out);
    if (!r) return r;
  }
  stack.pop_back();
  return {};
}

void append_grants(GrantSpecTable& table, const std::string& key, const Capability& cap) {
  // The key's list is created even when the capability adds no grant, which happens when it is not
  // local and has no remote URLs.
  auto& list = table[key];
  auto add = [&](std::optional<std::string> remote) {
    list.push_back(GrantSpec{std::move(remote), cap.windows, cap.webviews, std::nullopt});
  };
  // The local grant comes first, then one grant per remote URL, each carrying copies of the
  // capability's label lists and no scope.
  if (cap.local) add(std::nullopt);
  for (const auto& url : cap.remote_urls) add(url);
}

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  // Underscores become dashes: prefix "allow" and command "get_state" give "allow-get-state".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Commands of the app manifest keep their bare name; other manifests drop a "core:" prefix, so
  // "core:window" with "close" gives "plugin:window|close".
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string key = "plugin:";
  key += plugin;
  key += '|';
  key += command;
  return key;
}

std::expected<std::pair<std::string, PermissionManifest>, std::string> manifest_from_json(
    const json& doc) {
  if (!doc.is_object()) return std::unexpected("manifest is not an object");
  auto key_it = doc.find("key");
  if (key_it == doc.end() || !key_it->is_string() || key_it->get<std::string>().empty())
    return std::unexpected("manifest without a key");
  std::string key = key_it->get<std::string>();
  PermissionManifest manifest;

  auto add_def = [&](PermissionDef def) -> std::expected<void, std::string> {
    std::string id = def.identifier;
    // A command's generated allow or deny id clashing with an explicit definition, or a repeated
    // explicit id, is an error.
    if (!manifest.permissions.emplace(id, std::move(def)).second)
      return std::unexpected(key + ": permission " + id + " defined twice");
    return {};
  };

  auto commands = string_list(doc, "commands", key);
  if (!commands) return std::unexpected(commands.error());
  for (const auto& cmd : *commands) {
    if (auto r = add_def({permission_identifier("allow", cmd), {cmd}, {}}); !r)
      return std::unexpected(r.error());
    if (auto r = add_def({permission_identifier("deny", cmd), {}, {cmd}}); !r)
      return std::unexpected(r.error());
  }
  if (auto p = doc.find("permissions"); p != doc.end()) {
    if (!p->is_array()) return std::unexpected(key + ": permissions is not a list");
    for (const auto& entry : *p) {
      if (!entry.is_object() || !entry.contains("identifier") || !entry["identifier"].is_string())
        return std::unexpected(key + ": permission without an identifier");
      PermissionDef def;
      def.identifier = entry["identifier"].get<std::string>();
      auto allow = string_list(entry, "allow", key);
      if (!allow) return std::unexpected(allow.error());
      auto deny = string_list(entry, "deny", key);
      if (!deny) return std::unexpected(deny.error());
      def.allow = std::move(*allow);
      def.deny = std::move(*deny);
      if (auto r = add_def(std::move(def)); !r) return std::unexpected(r.error());
    }
  }
  if (auto d = doc.find("default"); d != doc.end()) {
    // The default set always gets the identifier "default", whatever the document says.
    auto set = set_from_json(*d, "default", key);
    if (!set) return std::unexpected(set.error());
    manifest.default_set = std::move(*set);
  }
  if (auto s = doc.find("sets"); s != doc.end()) {
    if (!s->is_object()) return std::unexpected(key + ": sets is not an object");
    for (const auto& [id, body] : s->items()) {
      auto set = set_from_json(body, id, key);
      if (!set) return std::unexpected(set.error());
      manifest.sets.emplace(id, std::move(*set));
    }
  }
  // The scope schema is kept as raw JSON without any check.
  if (auto s = doc.find("scope-schema"); s != doc.end()) manifest.scope_schema = *s;
  return std::pair{std::move(key), std::move(manifest)};
}

std::expected<Capability, std::string> capability_from_json(
    const json& doc, const std::map<std::string, std::string>& vars) {
  if (!doc.is_object()) return std::unexpected("capability is not an object");
  Capability cap;
  auto id = doc.find("identifier");
  if (id == doc.end() || !id->is_string() || id->get<std::string>().empty())
    return std::unexpected("capability without an identifier");
  cap.identifier = id->get<std::string>();
  const std::string& where = cap.identifier;
  // Each of the four fields is optional and must be a list of text when present.
  for (auto [field, target] : {std::pair{"windows", &cap.windows},
                               {"webviews", &cap.webviews},
                               {"remote", &cap.remote_urls},
                               {"permissions", &cap.permissions}}) {
    auto list = string_list(doc, field, where);
    if (!list) return std::unexpected(list.error());
    *target = std::move(*list);
  }
  // The capability keeps its default local value unless a boolean is given.
  if (auto l = doc.find("local"); l != doc.end()) {
    if (!l->is_boolean()) return std::unexpected(where + ": local is not a boolean");
    cap.local = l->get<bool>();
  }
  for (auto& url : cap.remote_urls) {
    std::string out;
    // Each {name} is replaced by its value from vars: "{a}/b" with a = "x" gives "x/b".
    // Substituted text is not scanned again.
    for (std::size_t i = 0; i < url.size();) {
      if (url[i] == '{') {
        auto close = url.find('}', i);
        // A "{" without a later "}" is an error rather than literal text.
        if (close == std::string::npos) return std::unexpected(where + ": unclosed { in " + url);
        auto name = url.substr(i + 1, close - i - 1);
        auto v = vars.find(name);
        if (v == vars.end()) return std::unexpected(where + ": no value for {" + name + "}");
        out += v->second;
        i = close + 1;
      } else {
        out += url[i++];
      }
    }
    url = std::move(out);
  }
  return cap;
}

std::expected<std::vector<std::pair<std::string, const PermissionDef*>>, std::string>
expand_reference(const ManifestMap& manifests, std::string_view context_key, std::string_view ref) {
  std::vector<std::pair<std::string, const PermissionDef*>> out;
  std::vector<std::string> stack;
  // A fresh stack per reference means cycle detection spans only that reference's expansion.
  auto r = expand_into(manifests, context_key, ref, stack, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<Resolution, std::string> resolve(const ManifestMap& manifests,
                                               std::vector<Capability> capabilities) {
  // Sorting by identifier fixes the order of grants within each key's list whatever order the
  // capabilities arrive in; the stable sort keeps duplicates in input order.
  std::stable_sort(
      capabilities.begin(), capabilities.end(),
      [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
  Resolution res;
  for (const auto& cap : capabilities) {
    for (const auto& ref : cap.permissions) {
      // Top-level references without a manifest key resolve in the app manifest.
      auto defs = expand_reference(manifests, kAppManifestKey, ref);
      if (!defs) return std::unexpected(cap.identifier + ": " + defs.error());
      for (const auto& [key, def] : *defs) {
        // Allow and deny commands of the same definition feed separate tables, and each grant
        // comes from the capability that referenced the definition.
        for (const auto& cmd : def->allow) append_grants(res.allowed, command_key(key, cmd), cap);
        for (const auto& cmd : def->deny) append_grants(res.denied, command_key(key, cmd), cap);
      }
    }
  }
  return res;
}

}  // namespace lumra::context
