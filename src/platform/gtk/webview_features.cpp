/*
 * Switches WebKit features in a view's settings by comparing the identifier of each feature the
 * library lists with the wanted ones; views that share the settings object change together.
 */
#include "platform/gtk/webview_features.hpp"

namespace platform::gtk {

void set_features(WebKitWebView* view, std::initializer_list<const char*> identifiers, bool enabled) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    for (const char* wanted : identifiers) {
      if (g_strcmp0(id, wanted) == 0) webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
  }
  // The list owns its features, so it is released after the loop.
  webkit_feature_list_unref(features);
}

}  // namespace platform::gtk
