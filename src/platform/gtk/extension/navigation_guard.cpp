#include "navigation_guard.hpp"

#include <string>
#include <utility>

#include "bridge_messages.hpp"
#include "departures.hpp"
#include "refused_addresses.hpp"

namespace navigation_guard {

WebKitScriptWorld* own_world() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

namespace {

// What the guard knows of one page.
struct PageState {
  RefusedAddresses refused;
  // Whether the page's requests are watched yet.
  bool watching = false;
  // The address that the engine last gave as the page's own: it does so when
  // the top-level frame starts to load a document (or is redirected, or
  // changes its address within its document), just before the document's
  // request is sent.
  std::string loading;
  // Whether the request of that start is still to come.
  bool request_due = false;
  // Set while the guard itself restores the page's address.
  bool restoring = false;
  // A redirect that was stopped: the engine gives its address as the page's
  // right after, with no request to come.
  std::string stopped_redirect;
};

constexpr const char* kStateKey = "zephrin-navigation-guard";

PageState* state_of(WebKitWebPage* page) {
  return static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
}

std::string page_address(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return without_fragment(uri ? uri : "");
}

// After a top-level load was stopped the engine keeps giving its address as
// the page's, and a new start of the same address would go unannounced. A
// same-document step that keeps the document's address and state (as
// replacing the history entry with itself does) makes the engine give the
// document's own address again. False when the page's address stays
// `stopped`.
bool restore_address(WebKitWebPage* page, PageState* state, const std::string& stopped) {
  // Deprecated for the DOM interface it led to; the frame is what is needed.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* top = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!top) return false;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(top, own_world());
  if (!context) return false;
  state->restoring = true;
  JSCValue* result = jsc_context_evaluate(context, "history.replaceState(history.state, \"\")", -1);
  state->restoring = false;
  if (result) g_object_unref(result);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(context);
  return page_address(page) != stopped;
}

void on_address_changed(WebKitWebPage* page, GParamSpec*, gpointer) {
  PageState* state = state_of(page);
  if (!state) return;
  if (state->restoring || std::exchange(state->stopped_redirect, {}) == page_address(page)) {
    state->loading.clear();
    state->request_due = false;
    return;
  }
  state->loading = page_address(page);
  state->request_due = true;
}

// Whether the request loads the top-level page's document. The engine marks
// the requests of documents it sends over HTTP to a potentially trustworthy
// host (Sec-Fetch-Dest, which no page can set). Other requests (custom
// schemes, plain http to other hosts) carry no mark: the top-level document's
// is the first request for the address that the engine just gave as the
// page's, or a redirect of it. A later request for that address (a fetch, an
// image, an iframe of the page) is not.
bool loads_top_level_document(PageState* state, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
      return g_ascii_strcasecmp(destination, "document") == 0;
    }
  }
  if (state->loading.empty()) return false;
  if (redirected) {
    const char* from = webkit_uri_response_get_uri(redirected);
    return from && without_fragment(from) == state->loading;
  }
  const char* asked = webkit_uri_request_get_uri(request);
  return state->request_due && asked && without_fragment(asked) == state->loading;
}

void report(WebKitWebPage* page, const char* address) {
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(bridge_messages::kRefused, g_variant_new(bridge_messages::kAddressArgs, address)),
      nullptr, nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  PageState* state = state_of(page);
  const char* address = webkit_uri_request_get_uri(request);
  if (!state || !address) return FALSE;
  bool top_level = loads_top_level_document(state, request, redirected);
  if (top_level && !redirected) state->request_due = false;
  if (!top_level || !state->refused.take(address)) return FALSE;
  // Stopped: the page stays, and so does the address the engine gives as
  // the page's until the guard restores it.
  state->loading.clear();
  if (redirected) state->stopped_redirect = without_fragment(address);
  report(page, address);
  std::string stopped = std::string(bridge_messages::kStoppedScheme) + ":";
  webkit_uri_request_set_uri(request, stopped.c_str());
  return FALSE;
}

// Takes on a refused navigation; false when the top-level document's request
// for the address could not be told apart from the others, so the navigation
// must not go on.
bool refuse(WebKitWebPage* page, PageState* state, const char* address) {
  std::string refused = without_fragment(address);
  if (page_address(page) == refused && !restore_address(page, state, refused)) {
    // The page still gives the address of a load of it that was stopped
    // before (its history entry could not be rewritten: the page used up
    // its budget, or a frame filled its state quota), so a new start of it
    // would not be seen.
    return false;
  }
  state->refused.add(address, RefusedAddresses::Clock::now());
  // Requests are looked at from the first refused address on: before it there
  // is nothing to stop, so no request waits on this side.
  if (!std::exchange(state->watching, true)) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  }
  return true;
}

}  // namespace

void watch(WebKitWebPage* page) {
  static bool departures_announced = false;
  if (!std::exchange(departures_announced, true)) announce_departures(own_world());
  g_object_set_data_full(G_OBJECT(page), kStateKey, new PageState,
                         [](gpointer state) { delete static_cast<PageState*>(state); });
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_address_changed), nullptr);
}

bool on_message(WebKitWebPage* page, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge_messages::kRefuse) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool guarded = false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kAddressArgs))) {
    const char* address = nullptr;
    g_variant_get(params, "(&s)", &address);
    if (PageState* state = state_of(page)) guarded = refuse(page, state, address);
  }
  // The application lets the navigation go on once the page has taken it on,
  // and stops it otherwise.
  GVariant* reply = g_variant_new(bridge_messages::kRefuseReplyArgs, guarded);
  webkit_user_message_send_reply(message, webkit_user_message_new(bridge_messages::kRefuse, reply));
  return true;
}

}  // namespace navigation_guard
