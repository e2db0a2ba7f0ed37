// The core families app, event and image, and the "core" manifest whose only
// content is the default set gathering the nine core families' default sets.
// The launcher's grants of these families follow from the default sets; the
// event commands are also granted to the main and settings windows.
#include "context/acl_tables.hpp"

namespace context {

void add_core_app_event_image_tables(ManifestMap& manifests, GrantPlan& plan) {
  PermissionManifest core;
  core.default_set = default_set({
      "core:path:default",
      "core:event:default",
      "core:window:default",
      "core:webview:default",
      "core:app:default",
      "core:image:default",
      "core:resources:default",
      "core:menu:default",
      "core:tray:default",
  });
  manifests.emplace("core", std::move(core));

  manifests.emplace("core:app", rule_manifest(
                                    {
                                        "app_hide",
                                        "app_show",
                                        "bundle_type",
                                        "default_window_icon",
                                        "exit",
                                        "fetch_data_store_identifiers",
                                        "identifier",
                                        "name",
                                        "register_listener",
                                        "remove_data_store",
                                        "remove_listener",
                                        "set_app_theme",
                                        "set_dock_visibility",
                                        "supports_multiple_windows",
                                        "toolkit_version",
                                        "version",
                                    },
                                    {
                                        "allow-version",
                                        "allow-name",
                                        "allow-toolkit-version",
                                        "allow-identifier",
                                        "allow-bundle-type",
                                        "allow-register-listener",
                                        "allow-remove-listener",
                                        "allow-supports-multiple-windows",
                                    }));

  manifests.emplace("core:event", rule_manifest({"emit", "emit_to", "listen", "unlisten"},
                                                {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  manifests.emplace("core:image", rule_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                                {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                                 "allow-size"}));

  // Every page of the Hub and the settings may listen to and emit events.
  for (Group g : {Group::Main, Group::AppSettings})
    plan.grant_all("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}, g);
}

}  // namespace context
