// The platform services' manifests. No window is granted any of their
// commands: pages reach these services only through the application's own
// commands and the editor plugin's.
#include "context/acl_tables.hpp"

namespace context {

// Takes only the manifest map and, unlike add_kiv_table(), no GrantPlan, so it can describe
// commands but cannot grant them to a window.
void add_platform_plugin_tables(ManifestMap& manifests) {
  // The second list names permissions, not commands: underscores turn into hyphens and "allow-"
  // goes in front, so `is_enabled` appears as "allow-is-enabled".
  manifests.emplace("autostart", rule_manifest({"disable", "enable", "is_enabled"},
                                               {"allow-enable", "allow-disable", "allow-is-enabled"}));

  // "ask" and "confirm" are message boxes too: their permissions name `message`.
  PermissionManifest dialog =
      rule_manifest({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // The page's ask() and confirm() both invoke `message`, so these four permissions name that
  // command and not one of their own. As a result they are not separate switches: "deny-ask" names
  // the same command that plain message boxes and confirm() use.
  dialog.permissions.emplace("allow-ask", allow_permission("allow-ask", "message"));
  dialog.permissions.emplace("allow-confirm", allow_permission("allow-confirm", "message"));
  dialog.permissions.emplace("deny-ask", deny_permission("deny-ask", "message"));
  dialog.permissions.emplace("deny-confirm", deny_permission("deny-confirm", "message"));
  // Moves the manifest away, so additions to `dialog` have to come before this line.
  manifests.emplace("dialog", std::move(dialog));

  // Wider than the page API in kNotification, which has no method for `batch`,
  // `check_permissions`, `permission_state`, `register_listener`, `remove_listener` or `show`. A
  // new command needs an entry in both lists.
  manifests.emplace("notification", rule_manifest(
                                        {
                                            "batch",
                                            "cancel",
                                            "check_permissions",
                                            "create_channel",
                                            "delete_channel",
                                            "get_active",
                                            "get_pending",
                                            "is_permission_granted",
                                            "list_channels",
                                            "notify",
                                            "permission_state",
                                            "register_action_types",
                                            "register_listener",
                                            "remove_active",
                                            "remove_listener",
                                            "request_permission",
                                            "show",
                                        },
                                        {
                                            "allow-is-permission-granted",
                                            "allow-request-permission",
                                            "allow-notify",
                                            "allow-register-action-types",
                                            "allow-register-listener",
                                            "allow-remove-listener",
                                            "allow-cancel",
                                            "allow-get-pending",
                                            "allow-remove-active",
                                            "allow-get-active",
                                            "allow-check-permissions",
                                            "allow-show",
                                            "allow-batch",
                                            "allow-list-channels",
                                            "allow-delete-channel",
                                            "allow-create-channel",
                                            "allow-permission-state",
                                        }));

  // "allow-default-urls" names no command; it carries the URL scope values.
  PermissionManifest opener = rule_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                            {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // The identifier has to equal the "allow-default-urls" entry in the list above. That list only
  // refers to the permission; the definition is added by hand here because no command gives rise
  // to it.
  PermissionDef urls;
  urls.identifier = "allow-default-urls";
  // Addresses of the mail and telephone schemes have no host, so their patterns go without "//".
  urls.scope_allow = std::vector<core::Json>{
      core::Json{{"url", "mailto:*"}},
      core::Json{{"url", "tel:*"}},
      core::Json{{"url", "http://*"}},
      core::Json{{"url", "https://*"}},
  };
  opener.permissions.emplace(urls.identifier, std::move(urls));
  // `open_path` is a command here, but "allow-open-path" is missing from the second list, unlike
  // the allow permissions of the other two commands.
  manifests.emplace("opener", std::move(opener));

  // The command names are the ones kUpdater invokes, so a change here needs the same change in
  // that script.
  manifests.emplace("updater", rule_manifest({"check", "download", "download_and_install", "install"},
                                             {"allow-check", "allow-download", "allow-install",
                                              "allow-download-and-install"}));
}

}  // namespace context
