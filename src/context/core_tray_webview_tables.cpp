// The core tray and webview families. Only four webview commands are in that
// family's default set.
#include "context/acl_tables.hpp"

namespace context {

// Registers the two families under separate keys, which the "core" manifest reaches as
// "core:tray:default" and "core:webview:default". It only fills the manifest map; with no grant
// plan among its parameters, it ties no command to a window.
void add_core_tray_webview_tables(ManifestMap& manifests) {
  // All twelve tray commands have a member in the second list, though in another order. Three icon
  // commands differ only in their endings, "set_icon", "set_icon_as_template" and
  // "set_icon_with_as_template", and each has its own member, so allowing one does not stand for
  // the others.
  manifests.emplace("core:tray", rule_manifest(
                                     {
                                         "get_by_id",
                                         "new",
                                         "remove_by_id",
                                         "set_icon",
                                         "set_icon_as_template",
                                         "set_icon_with_as_template",
                                         "set_menu",
                                         "set_show_menu_on_left_click",
                                         "set_temp_dir_path",
                                         "set_title",
                                         "set_tooltip",
                                         "set_visible",
                                     },
                                     {
                                         "allow-new",
                                         "allow-get-by-id",
                                         "allow-remove-by-id",
                                         "allow-set-icon",
                                         "allow-set-menu",
                                         "allow-set-tooltip",
                                         "allow-set-title",
                                         "allow-set-visible",
                                         "allow-set-temp-dir-path",
                                         "allow-set-icon-as-template",
                                         "allow-set-icon-with-as-template",
                                         "allow-set-show-menu-on-left-click",
                                     }));

  // The lists differ on purpose here: 18 commands are known, and 14 of them need a permission
  // beyond the default set. Those include creating, closing, hiding, moving and reparenting a
  // webview and clearing browsing data. Take care with near twins: "webview_position" and
  // "webview_size" are in the default set, while "set_webview_position" and "set_webview_size" are
  // not. Adding a member to the second list widens what every holder of the default set gets.
  manifests.emplace("core:webview", rule_manifest(
                                        {
                                            "clear_all_browsing_data",
                                            "create_webview",
                                            "create_webview_window",
                                            "get_all_webviews",
                                            "internal_toggle_devtools",
                                            "print",
                                            "reparent",
                                            "set_webview_auto_resize",
                                            "set_webview_background_color",
                                            "set_webview_focus",
                                            "set_webview_position",
                                            "set_webview_size",
                                            "set_webview_zoom",
                                            "webview_close",
                                            "webview_hide",
                                            "webview_position",
                                            "webview_show",
                                            "webview_size",
                                        },
                                        {
                                            "allow-get-all-webviews",
                                            "allow-webview-position",
                                            "allow-webview-size",
                                            "allow-internal-toggle-devtools",
                                        }));
}

}  // namespace context
