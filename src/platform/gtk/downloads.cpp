// Downloads: each goes to the destination its window's download hook picks,
// or is cancelled.
#include <optional>
#include <string>

#include "platform/gtk/gtk_shell.hpp"

namespace platform::gtk {

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  // Null for a download that no webview started; it then matches no window and is cancelled below.
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* w = nullptr;
  for (auto& [label, win] : self->windows_) {
    if (win->view == view) w = win.get();
  }
  if (!w || !w->window_spec.on_download) {
    webkit_download_cancel(download);
    return;
  }
  // Holds the window's label instead of its pointer: the window may close while the download runs,
  // so each handler looks it up again and copes with finding none.
  struct State {
    GtkApp* app;
    std::string label;
    fs::path destination;
    bool failed = false;
  };
  auto* state = new State{self, w->window_spec.label, {}, false};
  // Ties the state's life to the download, so it is there for each of the handlers below and is
  // freed with the download.
  g_object_set_data_full(G_OBJECT(download), "zephrin-download", state,
                         [](gpointer p) { delete static_cast<State*>(p); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer p) -> gboolean {
                     auto* s = static_cast<State*>(p);
                     Window* win = s->app->find(s->label);
                     const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(d));
                     std::optional<fs::path> dest;
                     if (win && win->window_spec.on_download) {
                       dest = win->window_spec.on_download(DownloadRequest{uri ? uri : "", suggested ? suggested : ""});
                     }
                     // Cancelled with `destination` still empty, by which the "finished" handler
                     // knows that there is nothing to report.
                     if (!dest) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     // Stored before the conversion to a URI: if that fails, the cancelled
                     // download still reaches on_download_finished, as a failure.
                     s->destination = *dest;
                     gchar* file_uri = g_filename_to_uri(fs::absolute(*dest).c_str(), nullptr, nullptr);
                     if (!file_uri) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     webkit_download_set_destination(d, file_uri);
                     g_free(file_uri);
                     return TRUE;
                   }),
                   state);
  // WebKitGTK emits "failed" before "finished", a cancelled download included, so the flag is
  // settled when "finished" reads it.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                     static_cast<State*>(p)->failed = true;
                   }),
                   state);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                     auto* s = static_cast<State*>(p);
                     if (s->destination.empty()) return;  // refused
                     Window* win = s->app->find(s->label);
                     if (win && win->window_spec.on_download_finished) win->window_spec.on_download_finished(s->destination, !s->failed);
                   }),
                   state);
}

}  // namespace platform::gtk
