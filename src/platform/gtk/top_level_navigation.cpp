#include "platform/gtk/top_level_navigation.hpp"

#include <cstring>
#include <set>

#include "platform/gtk/extension/bridge_messages.hpp"

namespace platform::gtk {

namespace {

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  return uri ? uri : "";
}

}  // namespace

void TopLevelNavigation::register_stopped_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, bridge_messages::kStoppedScheme,
      [](WebKitURISchemeRequest* request, gpointer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "stopped before it was sent");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      },
      nullptr, nullptr);
}

bool TopLevelNavigation::ask(const std::string& uri) {
  asked_uri_ = uri;
  if (!window_spec_.navigation) return true;
  return window_spec_.navigation(uri);
}

bool TopLevelNavigation::frames_can_show(const std::string& uri) const {
  static const std::set<std::string> shown = {"http", "https", "about", "data", "blob", "file"};
  const char* peeked = g_uri_peek_scheme(uri.c_str());  // in lower case; none for a malformed URI
  std::string scheme = peeked ? peeked : "";
  if (shown.count(scheme)) return true;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webkit_web_view_get_context(view_));
  return webkit_security_manager_uri_scheme_is_secure(security, scheme.c_str());
}

void TopLevelNavigation::refuse_then_go_on(WebKitPolicyDecision* decision, const std::string& uri) {
  // The navigation goes on once the web process knows (or cannot be told):
  // an iframe loads it; the top-level page's request is stopped there.
  g_object_ref(decision);
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new(bridge_messages::kRefuse, g_variant_new(bridge_messages::kAddressArgs, uri.c_str())),
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* decision = static_cast<WebKitPolicyDecision*>(data);
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (reply) g_object_unref(reply);
        if (error) g_error_free(error);
        webkit_policy_decision_use(decision);
        g_object_unref(decision);
      },
      decision);
}

gboolean TopLevelNavigation::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = request_uri(webkit_navigation_action_get_request(action));
    if (!frames_can_show(uri)) {
      if (ask(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (window_spec_.allows_navigation && !window_spec_.allows_navigation(uri)) {
      refuse_then_go_on(decision, uri);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    if (ask(request_uri(webkit_response_policy_decision_get_request(response)))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean TopLevelNavigation::load_failed(WebKitLoadEvent event, const char* uri, GError* error) {
  std::string failed = uri ? uri : "";
  const char* scheme = g_uri_peek_scheme(failed.c_str());
  if (scheme && std::strcmp(scheme, bridge_messages::kStoppedScheme) == 0) return TRUE;  // stopped: the page stays
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;  // refused or stopped: the page stays as it was
  }
  // A top-level load that failed before its answer: its policy was not asked.
  if (event == WEBKIT_LOAD_STARTED && failed != asked_uri_ && !ask(failed)) return TRUE;
  return FALSE;
}

bool TopLevelNavigation::on_message(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge_messages::kRefused) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kAddressArgs))) {
    const char* address = nullptr;
    g_variant_get(params, "(&s)", &address);
    (void)ask(address);  // refused: the policy hands it elsewhere
  }
  return true;
}

}  // namespace platform::gtk
