#include "platform/gtk/first_load.hpp"

namespace platform::gtk {
namespace {

struct FirstLoadWait {
  std::function<void()> then;
  gulong handler = 0;
};

void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A failed load ends with "load-failed" and then this event as well.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* wait = static_cast<FirstLoadWait*>(data);
  auto then = std::move(wait->then);
  g_signal_handler_disconnect(view, wait->handler);  // frees `wait`
  if (then) then();
}

void free_first_load_wait(gpointer data, GClosure*) { delete static_cast<FirstLoadWait*>(data); }

}  // namespace

void after_first_load(WebKitWebView* view, std::function<void()> then) {
  auto* wait = new FirstLoadWait{std::move(then)};
  wait->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_first_load_changed), wait, free_first_load_wait,
                                        GConnectFlags(0));
}

}  // namespace platform::gtk
