#pragma once
// Building blocks of the command gate's fixed tables: the permission rule, the
// four grant groups, and one entry point per command family (each in its own
// *_table(s).cpp file).
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "context/gate.hpp"

namespace context {

// The grant groups, declared in the order in which a command granted to
// several groups stores their grants.
enum class Group { AppSettings, Main, KivLauncher, Game };

struct GroupDef {
  const char* name;          // "main-capability"
  const char* window;        // window label pattern
  const char* scheme_pattern;  // first remote URL pattern
  const char* http_pattern;    // second remote URL pattern
};
const GroupDef& group_def(Group group);

// Which groups are granted each command key, before the grants are built.
class GrantPlan {
 public:
  void grant(const std::string& key, Group group);
  void grant_all(std::string_view key_prefix, std::initializer_list<std::string_view> commands, Group group);
  const std::map<std::string, std::vector<Group>>& keys() const { return keys_; }

 private:
  std::map<std::string, std::vector<Group>> keys_;
};

// "set_title" -> "set-title"
std::string kebab(std::string_view command);

PermissionDef allow_permission(std::string identifier, std::string_view command);
PermissionDef deny_permission(std::string identifier, std::string_view command);

// A manifest by the rule: "allow-" and "deny-" plus the kebab-case name of each
// command, each naming exactly its one command, and the default set's members
// in their own order.
PermissionManifest rule_manifest(std::initializer_list<std::string_view> commands);
PermissionManifest rule_manifest(std::initializer_list<std::string_view> commands,
                                 std::initializer_list<std::string_view> default_members);
PermissionSetDef default_set(std::initializer_list<std::string_view> members);

// The families. Each adds its manifests, and the grants it fixes by hand.
void add_app_acl_table(ManifestMap& manifests, GrantPlan& plan);
void add_kiv_table(ManifestMap& manifests, GrantPlan& plan);
void add_platform_plugin_tables(ManifestMap& manifests);
void add_core_app_event_image_tables(ManifestMap& manifests, GrantPlan& plan);
void add_core_menu_table(ManifestMap& manifests);
void add_core_tray_webview_tables(ManifestMap& manifests);
void add_core_window_permissions(ManifestMap& manifests);
void add_core_window_grants(GrantPlan& plan);
void add_core_path_resources_tables(ManifestMap& manifests);

// The command keys ("plugin:window|title", ...) that the "core" manifest's
// default set allows, found by expanding its members through the core
// families' default sets. Throws std::runtime_error on a member that names no
// manifest, set or permission.
std::vector<std::string> core_default_command_keys(const ManifestMap& manifests);

// Every family's manifests and hand-fixed grants, then the launcher group's
// grants of the core default set.
void add_all_tables(ManifestMap& manifests, GrantPlan& plan);
// Builds the grants of the plan, parsing each grant's label and URL patterns.
GrantTable build_grant_table(const GrantPlan& plan);
CommandGate build_gate();

}  // namespace context
