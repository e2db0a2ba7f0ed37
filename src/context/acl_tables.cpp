/*
 * Builds the command gate's tables: the permission manifests and, for each command key, the
 * windows and page origins it is granted to. The families first fill a ManifestMap and a
 * GrantPlan. The core default set is then expanded into more grants for the launcher group, which
 * works only once the manifests it refers to are in place. Finally the plan becomes a GrantTable
 * of label and origin rules, and the gate takes both tables over.
 */
#include "context/acl_tables.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace context {

// Indexed by the enum's value, so the rows must stand in the order in which Group declares its
// members.
const GroupDef& group_def(Group group) {
  static const GroupDef defs[] = {
      {"app-settings-capability", "app-settings", "zephrin://localhost/app-settings/*",
       "http://zephrin.localhost/app-settings/*"},
      {"main-capability", "main", "zephrin://localhost/*", "http://zephrin.localhost/*"},
      {"kiv-launcher-capability", "kiv-launcher", "kiv-launcher://localhost/*", "http://kiv-launcher.localhost/*"},
      {"game-capability", "game-*", "http://localhost:*/*", "http://127.0.0.1:*/*"},
  };
  return defs[static_cast<int>(group)];
}

void GrantPlan::grant(const std::string& key, Group group) {
  auto& groups = keys_[key];
  // A repeated grant is dropped, so a key granted both by hand and through the core default set
  // lists its group once.
  if (std::find(groups.begin(), groups.end(), group) != groups.end()) return;
  groups.push_back(group);
  // Sorted by enum order, so the stored order does not depend on which family made its grant
  // first.
  std::sort(groups.begin(), groups.end());
}

// The prefix is joined on unchanged, so it must bring its own separator, as in "plugin:window|".
void GrantPlan::grant_all(std::string_view key_prefix, std::initializer_list<std::string_view> commands,
                          Group group) {
  for (auto c : commands) grant(std::string(key_prefix) + std::string(c), group);
}

std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PermissionDef allow_permission(std::string identifier, std::string_view command) {
  PermissionDef p;
  p.identifier = std::move(identifier);
  p.allow.emplace_back(command);
  return p;
}

PermissionDef deny_permission(std::string identifier, std::string_view command) {
  PermissionDef p;
  p.identifier = std::move(identifier);
  p.deny.emplace_back(command);
  return p;
}

PermissionSetDef default_set(std::initializer_list<std::string_view> members) {
  PermissionSetDef set;
  set.identifier = "default";
  for (auto m : members) set.members.emplace_back(m);
  return set;
}

PermissionManifest rule_manifest(std::initializer_list<std::string_view> commands) {
  PermissionManifest m;
  for (auto c : commands) {
    // Only the identifier is in kebab case: `set_title` gives `allow-set-title` and
    // `deny-set-title`, and both still name the command `set_title`.
    std::string allow = "allow-" + kebab(c);
    std::string deny = "deny-" + kebab(c);
    m.permissions.emplace(allow, allow_permission(allow, c));
    m.permissions.emplace(deny, deny_permission(deny, c));
  }
  return m;
}

PermissionManifest rule_manifest(std::initializer_list<std::string_view> commands,
                                 std::initializer_list<std::string_view> default_members) {
  PermissionManifest m = rule_manifest(commands);
  m.default_set = default_set(default_members);
  return m;
}

namespace {

// Expands one set member into the commands it allows. `manifest_key` is the
// manifest the member is written in.
void expand_member(const ManifestMap& manifests, const std::string& manifest_key, const std::string& member,
                   std::vector<std::pair<std::string, std::string>>& out, int depth) {
  // Bounds the recursion, so sets that contain each other end in an error and not in a stack
  // overflow. The first member is at depth 0, which leaves eight further levels.
  if (depth > 8) throw std::runtime_error("permission sets nest too deeply at `" + member + "`");
  std::string key = manifest_key;
  std::string id = member;
  // Split at the last colon, because a manifest key may hold one itself: `core:window:default` is
  // `default` in `core:window`. A member without a colon belongs to the manifest it is written in.
  if (std::size_t colon = member.rfind(':'); colon != std::string::npos) {
    key = member.substr(0, colon);
    id = member.substr(colon + 1);
  }
  auto m = manifests.find(key);
  if (m == manifests.end()) throw std::runtime_error("permission `" + member + "` names no known manifest");
  const PermissionManifest& manifest = m->second;
  const PermissionSetDef* set = nullptr;
  // The manifest's default set wins over a named set, and a set wins over a permission with the
  // same identifier.
  if (id == "default" && manifest.default_set) set = &*manifest.default_set;
  if (auto s = manifest.sets.find(id); !set && s != manifest.sets.end()) set = &s->second;
  if (set) {
    // Inner members are resolved against the manifest that holds this set, not the one that
    // referred to it.
    for (const auto& inner : set->members) expand_member(manifests, key, inner, out, depth + 1);
    return;
  }
  auto p = manifest.permissions.find(id);
  if (p == manifest.permissions.end())
    throw std::runtime_error("permission `" + member + "` is not defined");
  // Only the allow list is collected; the permission's deny list plays no part in the expansion.
  for (const auto& command : p->second.allow) out.emplace_back(key, command);
}

}  // namespace

std::vector<std::string> core_default_command_keys(const ManifestMap& manifests) {
  std::vector<std::pair<std::string, std::string>> allowed;
  expand_member(manifests, "core", "core:default", allowed, 0);
  std::vector<std::string> keys;
  for (const auto& [manifest_key, command] : allowed) {
    // "core:window" is called as "plugin:window|..."
    std::string family = manifest_key.substr(manifest_key.find(':') + 1);
    std::string key = "plugin:" + family + "|" + command;
    // Several sets may allow the same command. The first occurrence is kept, so the keys stay in
    // the order of expansion.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

void add_all_tables(ManifestMap& manifests, GrantPlan& plan) {
  add_app_acl_table(manifests, plan);
  add_platform_plugin_tables(manifests);
  add_core_app_event_image_tables(manifests, plan);
  add_core_menu_table(manifests);
  add_core_path_resources_tables(manifests);
  add_core_tray_webview_tables(manifests);
  add_core_window_permissions(manifests);
  add_core_window_grants(plan);
  add_kiv_table(manifests, plan);
  // The launcher may call whatever the core default set allows.
  for (const auto& key : core_default_command_keys(manifests)) plan.grant(key, Group::KivLauncher);
}

// Each group yields three grants per key: local pages, then its two remote URL patterns. A key
// granted to two groups therefore holds six, in group order.
GrantTable build_grant_table(const GrantPlan& plan) {
  GrantTable table;
  for (const auto& [key, groups] : plan.keys()) {
    std::vector<CommandGrant> list;
    list.reserve(groups.size() * 3);
    for (Group g : groups) {
      const GroupDef& def = group_def(g);
      for (int rule = 0; rule < 3; ++rule) {
        CommandGrant grant;
        grant.windows.emplace_back(def.window);
        grant.origin = rule == 0   ? OriginRule::local()
                       : rule == 1 ? OriginRule::remote(def.scheme_pattern)
                                   : OriginRule::remote(def.http_pattern);
        list.push_back(std::move(grant));
      }
    }
    table.emplace(key, std::move(list));
  }
  return table;
}

CommandGate build_gate() {
  ManifestMap manifests;
  GrantPlan plan;
  add_all_tables(manifests, plan);
  GrantTable allowed = build_grant_table(plan);
  return CommandGate(std::move(manifests), std::move(allowed), {}, {}, {}, true);
}

}  // namespace context
