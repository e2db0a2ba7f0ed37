#include "platform/gtk/top_level_navigation.hpp"

#include <cstring>
#include <set>

#include "platform/gtk/extension/bridge_messages.hpp"

namespace platform::gtk {

namespace {

// The view's TopLevelNavigation, for answers that arrive after it may have
// gone with its window.
constexpr const char* kNavigationKey = "zephrin-top-level-navigation";

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  return uri ? uri : "";
}

// A navigation that the page's own link or form starts.
bool follows_link_or_form(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return true;
    default:
      return false;
  }
}

// Whether the web process answered that it stops the top-level document's
// request itself.
bool guarded(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) g_error_free(error);
  if (!reply) return false;
  gboolean yes = FALSE;
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kRefuseReplyArgs))) {
    g_variant_get(params, "(b)", &yes);
  }
  g_object_unref(reply);
  return yes;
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

TopLevelNavigation::TopLevelNavigation(WebKitWebView* view, const WindowSpec& window_spec)
    : view_(view), window_spec_(window_spec) {
  g_object_set_data(G_OBJECT(view_), kNavigationKey, this);
  // Connected before the view's own handlers run: a press counts before the
  // page hears of it.
  for (const char* signal : {"button-press-event", "key-press-event", "touch-event"}) {
    g_signal_connect(view_, signal, G_CALLBACK(on_input), this);
  }
}

TopLevelNavigation::~TopLevelNavigation() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (g_object_get_data(G_OBJECT(view_), kNavigationKey) == this) {
    g_object_set_data(G_OBJECT(view_), kNavigationKey, nullptr);
  }
}

gboolean TopLevelNavigation::on_input(GtkWidget*, GdkEvent* event, gpointer self) {
  // A double-click's second press comes as a press too, then as its own
  // kind (GDK_2BUTTON_PRESS), which does not count again; a modifier key
  // (Ctrl held for a Ctrl+click) is not a press of its own.
  bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN ||
               (event->type == GDK_KEY_PRESS && !event->key.is_modifier);
  if (press) static_cast<TopLevelNavigation*>(self)->opener_limit_.grant(OpenerLimit::Clock::now());
  return FALSE;
}

void TopLevelNavigation::new_window(const std::string& uri) {
  if (!window_spec_.new_window || !opener_limit_.allow(OpenerLimit::Clock::now(), uri)) return;
  window_spec_.new_window(uri);
}

bool TopLevelNavigation::refuses(const std::string& uri) const {
  return window_spec_.allows_navigation && !window_spec_.allows_navigation(uri);
}

bool TopLevelNavigation::ask(const std::string& uri) {
  asked_uri_ = uri;
  if (!window_spec_.navigation) return true;
  if (refuses(uri) && !opener_limit_.allow(OpenerLimit::Clock::now(), uri)) return false;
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
  // The navigation goes on once the web process has taken it on: an iframe
  // loads it; the top-level page's request is stopped there. When the web
  // process cannot tell that request apart (or cannot be told), the
  // navigation is stopped here.
  struct Refusal {
    WebKitPolicyDecision* decision;
    std::string uri;
  };
  auto* refusal = new Refusal{WEBKIT_POLICY_DECISION(g_object_ref(decision)), uri};
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new(bridge_messages::kRefuse, g_variant_new(bridge_messages::kAddressArgs, uri.c_str())),
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* refusal = static_cast<Refusal*>(data);
        if (guarded(view, result)) {
          webkit_policy_decision_use(refusal->decision);
        } else {
          webkit_policy_decision_ignore(refusal->decision);
          if (auto* self = static_cast<TopLevelNavigation*>(g_object_get_data(view, kNavigationKey))) {
            (void)self->ask(refusal->uri);
          }
        }
        g_object_unref(refusal->decision);
        delete refusal;
      },
      refusal);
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
    // The page's own link or form: taken also when allowed, so that the
    // announcement serves no later navigation.
    bool own = follows_link_or_form(action) && departures_.take(uri, TopLevelDepartures::Clock::now());
    if (!refuses(uri)) return FALSE;
    if (own) {
      webkit_policy_decision_ignore(decision);
      (void)ask(uri);
      return TRUE;
    }
    refuse_then_go_on(decision, uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string uri = request_uri(webkit_response_policy_decision_get_request(response));
    if (ask(uri)) return FALSE;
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
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, bridge_messages::kLeaving) == 0) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kLeavingArgs))) {
      const char* address = nullptr;
      gboolean query_counts = TRUE;
      g_variant_get(params, "(&sb)", &address, &query_counts);
      departures_.announce(address, query_counts, TopLevelDepartures::Clock::now());
    }
    return true;
  }
  if (g_strcmp0(name, bridge_messages::kRefused) != 0) return false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kAddressArgs))) {
    const char* address = nullptr;
    g_variant_get(params, "(&s)", &address);
    (void)ask(address);  // refused: the policy hands it elsewhere
  }
  return true;
}

}  // namespace platform::gtk
