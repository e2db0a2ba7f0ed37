#include "navigation_guard.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bridge_messages.hpp"

namespace navigation_guard {

namespace {

// The addresses that the page's window refuses for its top-level page. The
// window's decision depends on the address alone, so an entry stays true;
// the oldest are forgotten past a bound.
class Refused {
 public:
  void add(std::string address) {
    address = without_fragment(address);
    if (!set_.insert(address).second) return;
    order_.push_back(std::move(address));
    if (order_.size() > kLimit) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool has(const std::string& address) const { return set_.count(without_fragment(address)) != 0; }
  // Whether the page's requests are watched yet.
  bool watching = false;

 private:
  static constexpr std::size_t kLimit = 512;
  // The fragment never leaves the page; addresses that differ only there are one.
  static std::string without_fragment(const std::string& address) { return address.substr(0, address.find('#')); }
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

constexpr const char* kStateKey = "zephrin-refused-addresses";

Refused* refused_of(WebKitWebPage* page) {
  return static_cast<Refused*>(g_object_get_data(G_OBJECT(page), kStateKey));
}

// Whether the request loads the top-level page's document. The engine marks
// the requests of documents it sends over HTTP (Sec-Fetch-Dest, which no page
// can set); a request of another scheme is the top-level page's when it asks
// for the address that the page is loading, or follows a redirect from it.
bool loads_top_level_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
      return g_ascii_strcasecmp(destination, "document") == 0;
    }
  }
  const char* loading = webkit_web_page_get_uri(page);
  const char* asked = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  return loading && asked && std::strcmp(loading, asked) == 0;
}

void report(WebKitWebPage* page, const char* address) {
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(bridge_messages::kRefused, g_variant_new(bridge_messages::kAddressArgs, address)),
      nullptr, nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  Refused* refused = refused_of(page);
  const char* address = webkit_uri_request_get_uri(request);
  if (!refused || !address || !refused->has(address)) return FALSE;
  if (!loads_top_level_document(page, request, redirected)) return FALSE;
  report(page, address);
  std::string stopped = std::string(bridge_messages::kStoppedScheme) + ":";
  webkit_uri_request_set_uri(request, stopped.c_str());
  return FALSE;
}

// The engine's own text when it refuses an address because of its port,
// before any navigation policy is asked: "Not allowed to use restricted
// network port 6000: http://host:6000/". For a navigation (of any frame) it
// comes with no script position; a load that a script starts (fetch, an
// image, an iframe's src) carries the script's.
constexpr std::string_view kRestrictedPort = "Not allowed to use restricted network port ";

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_SECURITY) return;
  if (webkit_console_message_get_level(message) != WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR) return;
  const char* source = webkit_console_message_get_source_id(message);
  if ((source && *source) || webkit_console_message_get_line(message) != 0) return;
  const char* text = webkit_console_message_get_text(message);
  if (!text) return;
  std::string_view line(text);
  if (line.substr(0, kRestrictedPort.size()) != kRestrictedPort) return;
  std::size_t colon = line.find(": ", kRestrictedPort.size());
  if (colon == std::string_view::npos) return;
  std::string address(line.substr(colon + 2));
  if (!address.empty()) report(page, address.c_str());
}

}  // namespace

void watch(WebKitWebPage* page) {
  g_object_set_data_full(G_OBJECT(page), kStateKey, new Refused,
                         [](gpointer state) { delete static_cast<Refused*>(state); });
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

bool on_message(WebKitWebPage* page, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge_messages::kRefuse) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kAddressArgs))) {
    const char* address = nullptr;
    g_variant_get(params, "(&s)", &address);
    if (Refused* refused = refused_of(page)) {
      refused->add(address);
      // Requests are looked at from the first refused address on: before
      // it there is nothing to stop, so no request waits on this side. The
      // navigation goes on only after the reply below.
      if (!std::exchange(refused->watching, true)) {
        g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
      }
    }
  }
  // The application lets the navigation go on once the page knows.
  webkit_user_message_send_reply(message, webkit_user_message_new(bridge_messages::kRefuse, nullptr));
  return true;
}

}  // namespace navigation_guard
