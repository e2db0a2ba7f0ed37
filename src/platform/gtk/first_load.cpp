#include "platform/gtk/first_load.hpp"

namespace platform::gtk {
namespace {

struct FirstLoadWait {
  std::function<void()> then;
  std::chrono::milliseconds shown_for;
  WebKitWebView* view = nullptr;
  gulong handler = 0;
  guint timer = 0;  // from the commit on
};

// Ends the wait (the handler's disconnection frees `wait`), then goes on.
void end_first_load_wait(FirstLoadWait* wait) {
  auto then = std::move(wait->then);
  g_signal_handler_disconnect(wait->view, wait->handler);
  if (then) then();
}

gboolean on_first_page_shown(gpointer data) {
  auto* wait = static_cast<FirstLoadWait*>(data);
  wait->timer = 0;  // removed by returning G_SOURCE_REMOVE
  end_first_load_wait(wait);
  return G_SOURCE_REMOVE;
}

void on_first_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* wait = static_cast<FirstLoadWait*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && wait->timer == 0) {
    wait->timer = g_timeout_add(static_cast<guint>(wait->shown_for.count()), on_first_page_shown, wait);
  }
  // A failed load ends with "load-failed" and then this event as well.
  if (event == WEBKIT_LOAD_FINISHED) end_first_load_wait(wait);
}

// With the handler: when the wait ends, or when the view goes.
void free_first_load_wait(gpointer data, GClosure*) {
  auto* wait = static_cast<FirstLoadWait*>(data);
  if (wait->timer) g_source_remove(wait->timer);
  delete wait;
}

}  // namespace

void after_first_load(WebKitWebView* view, std::chrono::milliseconds shown_for, std::function<void()> then) {
  auto* wait = new FirstLoadWait{std::move(then), shown_for, view};
  wait->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_first_load_changed), wait,
                                        free_first_load_wait, GConnectFlags(0));
}

}  // namespace platform::gtk
