// Where a window's navigations go: its navigation policy for the top-level
// page, and its new-window policy for pages that ask for another window,
// both at the window's pace (top_level_navigation.hpp).
#include "platform/gtk/gtk_shell.hpp"

namespace platform::gtk {

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    w->navigation->new_window(uri ? uri : "");
    return TRUE;
  }
  return w->navigation->decide(decision, type);
}

gboolean GtkApp::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  return static_cast<Window*>(data)->navigation->load_failed(event, uri, error);
}

GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  w->navigation->new_window(uri ? uri : "");
  return nullptr;
}

}  // namespace platform::gtk
