// The windows of the GTK shell: creating them, their state, and the signals
// of the window and its webview that concern the window itself.
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/webview_features.hpp"

namespace platform::gtk {

// ---- windows -----------------------------------------------------------------------

core::Status GtkApp::create_window(WindowSpec window_spec) {
  // The lambda borrows window_spec by reference, which holds because on_main hands back the
  // lambda's own result, so it has run by the time create_window returns.
  return on_main([&]() -> core::Status {
    // The label is the key of windows_, through which the other methods reach a window. A
    // duplicate is refused before any widget exists, so there is nothing to undo.
    if (windows_.count(window_spec.label)) return core::fail("a window with label `" + window_spec.label + "` already exists");
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->app = this;
    w->window_spec = std::move(window_spec);
    // A copy, since a hook below may close the window and so free its window_spec while the loop
    // still passes the label on.
    const std::string label = w->window_spec.label;

    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->widget), w->window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->widget), w->window_spec.width, w->window_spec.height);
    // The web context can only be given when the view is constructed, hence g_object_new with the
    // property instead of a setter afterwards.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    w->navigation = std::make_unique<TopLevelNavigation>(w->view, w->window_spec);
    // A page restored from the back/forward cache would come back without a
    // new window object, to a bridge that took it for gone: going back loads
    // the page afresh.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(w->view), FALSE);
    if (!w->window_spec.background_throttling) {
      set_features(w->view, {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"}, false);
    }
    // The minimum is requested for the view: a toplevel window cannot shrink below what its child
    // requests.
    if (w->window_spec.min_size) gtk_widget_set_size_request(GTK_WIDGET(w->view), w->window_spec.min_size->first, w->window_spec.min_size->second);
    gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));

    // Each handler gets the bare Window pointer as its data. window_destroyed() disconnects them
    // by that pointer before the Window is freed, so a handler on another object needs its own
    // disconnect there.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(w->widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->widget, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->widget, "notify::is-active", G_CALLBACK(on_active), w);
    g_signal_connect(w->widget, "window-state-event", G_CALLBACK(on_window_state), w);

    // Entered before the hooks run, so that they can find the window by its label. From here on
    // windows_ owns it.
    windows_[label] = std::move(owned);
    for (auto& hook : webview_hooks_) hook(label);
    // A hook that closed the window has freed it and left `w` dangling, so the pointer is fetched
    // anew before its next use.
    w = find(label);
    if (!w) return {};  // a hook closed it again
    webkit_web_view_load_uri(w->view, w->window_spec.url.c_str());
    gtk_widget_show_all(w->widget);
    return {};
  });
}

bool GtkApp::has_window(const std::string& label) {
  return on_main([&] { return find(label) != nullptr; });
}

std::vector<std::string> GtkApp::window_labels() {
  return on_main([&] {
    std::vector<std::string> out;
    for (auto& [k, v] : windows_) out.push_back(k);
    return out;
  });
}

// Asks as the window's close button does: on_delete reports CloseRequested, then the default
// handling destroys the window and window_destroyed() cleans up. Success means that the close was
// requested, not that the window is gone.
core::Status GtkApp::close_window(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    gtk_window_close(GTK_WINDOW(w.widget));
    return {};
  });
}

// Goes straight to destruction: no delete-event is sent, so the window reports Destroyed without a
// CloseRequested before it.
core::Status GtkApp::destroy_window(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    // The destroy signal runs within this call and window_destroyed() frees the Window, so `w`
    // must not be touched afterwards.
    gtk_widget_destroy(w.widget);
    return {};
  });
}

core::Status GtkApp::minimize(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    // Set ahead of the window manager, which acts later, so that is_minimized() agrees with the
    // request at once. on_window_state() then records what really happened.
    w.minimized = true;
    gtk_window_iconify(GTK_WINDOW(w.widget));
    return {};
  });
}

core::Status GtkApp::unminimize(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    w.minimized = false;
    gtk_window_deiconify(GTK_WINDOW(w.widget));
    return {};
  });
}

core::Status GtkApp::maximize(const std::string& label, bool on) {
  return with_window(label, [on](Window& w) -> core::Status {
    if (on) {
      gtk_window_maximize(GTK_WINDOW(w.widget));
    } else {
      gtk_window_unmaximize(GTK_WINDOW(w.widget));
    }
    return {};
  });
}

core::Status GtkApp::focus(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    gtk_window_present(GTK_WINDOW(w.widget));
    return {};
  });
}

core::Status GtkApp::set_fullscreen(const std::string& label, bool on) {
  return with_window(label, [on](Window& w) -> core::Status {
    // Recorded at once for is_fullscreen(), as with minimized, and brought in line by
    // on_window_state().
    w.fullscreen = on;
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(w.widget));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w.widget));
    }
    return {};
  });
}

core::Status GtkApp::set_title(const std::string& label, const std::string& title) {
  return with_window(label, [&](Window& w) -> core::Status {
    gtk_window_set_title(GTK_WINDOW(w.widget), title.c_str());
    return {};
  });
}

core::Status GtkApp::set_size(const std::string& label, int width, int height) {
  return with_window(label, [&](Window& w) -> core::Status {
    // gtk_window_resize rejects such sizes with a mere warning, so without this check the caller
    // would be told of success.
    if (width <= 0 || height <= 0) return core::fail("a window size must be positive");
    gtk_window_resize(GTK_WINDOW(w.widget), width, height);
    return {};
  });
}

core::Status GtkApp::show(const std::string& label, bool visible) {
  return with_window(label, [visible](Window& w) -> core::Status {
    if (visible) {
      gtk_widget_show_all(w.widget);
    } else {
      // A hidden window stays in windows_, so hiding the last one does not end the application as
      // closing it does.
      gtk_widget_hide(w.widget);
    }
    return {};
  });
}

core::Result<std::string> GtkApp::title(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(w.widget));
    return std::string(t ? t : "");
  });
}

core::Result<std::pair<int, int>> GtkApp::size(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Result<std::pair<int, int>> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
    return std::pair{width, height};
  });
}

core::Result<bool> GtkApp::is_fullscreen(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Result<bool> { return w.fullscreen; });
}

core::Result<bool> GtkApp::is_minimized(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Result<bool> { return w.minimized; });
}

core::Result<bool> GtkApp::is_focused(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.widget)));
  });
}

core::Status GtkApp::set_progress(const std::string& label, Progress progress) {
  // The label is only checked for existence: progress_ is shared by the windows, so a value set
  // for one replaces that set for another.
  if (!has_window(label)) return no_window(label);
  progress_.set(progress);
  return {};
}

void GtkApp::unlock_frame_rate(const std::string& label) {
  // The label is captured by value because posted work may run after this method has returned. The
  // window is looked up only then, and one closed meanwhile is skipped.
  auto work = [this, label] {
    Window* w = find(label);
    if (!w) return;
    set_features(w->view, {"PreferPageRenderingUpdatesNear60FPS", "PreferPageRenderingUpdatesNear60FPSEnabled"},
                      false);
  };
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(work);
  }
}

void GtkApp::allow_pointer_lock(const std::string& label) {
  // Like a method of the webviews' shared delegate: granted through one
  // webview, it serves them all.
  auto work = [this, label] {
    // A label without an open window grants nothing. The flag is written here and read in
    // on_permission_request(), both on the main thread, so it needs no lock.
    if (find(label)) pointer_lock_ = true;
  };
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(work);
  }
}

gboolean GtkApp::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    // WebKitGTK would grant it when nobody answers: refused until
    // allow_pointer_lock() was called.
    if (w->app->pointer_lock_) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  // Other kinds of request stay unhandled, which leaves them to WebKitGTK's default answer.
  return FALSE;
}

// The event only announces the close: on_event has no way to veto it, as the return value is
// fixed.
gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window_spec.on_event) w->window_spec.on_event(WindowEvent::CloseRequested);
  return FALSE;  // the window closes
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->window_destroyed(w);
}

void GtkApp::window_destroyed(Window* w) {
  auto it = windows_.find(w->window_spec.label);
  // The pointer is compared too, so that a different window registered under the same label is
  // left alone.
  if (it == windows_.end() || it->second.get() != w) return;
  // Taken out of the map before any callback, so that code called from on_event no longer finds
  // the window and may reuse its label, while `owned` keeps the Window alive to the end of this
  // method.
  std::unique_ptr<Window> owned = std::move(it->second);
  windows_.erase(it);
  listeners_.forget_window(owned->window_spec.label);
  // The widgets are reference-counted and may outlive the Window, so no handler may keep its
  // pointer.
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(owned->widget, owned.get());
  if (owned->window_spec.on_event) owned->window_spec.on_event(WindowEvent::Destroyed);
  // Checked after the Destroyed event: a handler that opens another window in response keeps the
  // application running.
  if (windows_.empty()) finish(0);
}

void GtkApp::on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->window_spec.on_event) return;
  w->window_spec.on_event(gtk_window_is_active(GTK_WINDOW(object)) ? WindowEvent::Focused : WindowEvent::Unfocused);
}

gboolean GtkApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only a bit that changed is copied. If a maximize event arrives between minimize() and the
  // actual iconifying, its mask lacks ICONIFIED and the flag set ahead stays true.
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

}  // namespace platform::gtk
