/*
 * Keeps the application's windows in one map by label and ties the page bridge, the event
 * listeners and the desktop services to the App interface. A page's call enters at
 * on_user_message, which passes it to answer_call and on to call_handler_. Events run the other
 * way: emit and emit_to pick listeners from listeners_, and deliver posts the messages to their
 * webviews. Posted work finds its window by label again, because the window may be gone by then.
 */
#pragma once
// The application object of the GTK shell, shared by the files that carry it
// out: gtk_app.cpp (start-up and the main loop), app_windows.cpp (windows and
// their state), scheme_requests.cpp (the application's schemes),
// page_bridge.cpp (page calls and events), window_navigation.cpp (where a
// window's navigations go) and downloads.cpp.
//
// Threads: every GTK and WebKit object lives on the main thread. Public
// methods may be called from any thread; changes are carried out on the main
// thread and queries wait for its answer (inline when already on it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk/launcher_progress.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/media_reads.hpp"
#include "platform/gtk/system_services.hpp"
#include "platform/gtk/top_level_navigation.hpp"
#include "platform/listeners.hpp"

namespace platform::gtk {

inline core::Error no_window(const std::string& label) { return core::fail("no window labelled " + label); }

class GtkApp;

// One window: its GTK window, its webview and what is known of its state.
struct Window {
  GtkApp* app = nullptr;
  WindowSpec window_spec;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // on_user_message uses it for messages that aren't page calls, without a null check, so it must
  // be set before the first message can arrive.
  std::unique_ptr<TopLevelNavigation> navigation;
  bool fullscreen = false;
  bool minimized = false;
};

// The handler of one registered scheme.
struct SchemeEntry {
  GtkApp* app;
  SchemeHandler handler;
};

class GtkApp final : public App {
 public:
  GtkApp(AppConfig config, int argc, char** argv);
  ~GtkApp() override;

  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_call_handler(std::function<void(Call)> handler) override;
  void on_webview_created(std::function<void(const std::string&)> hook) override;
  void on_exit(std::function<void()> hook) override;
  int run(std::function<core::Status(App&)> setup) override;

  core::Status create_window(WindowSpec window_spec) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  core::Status close_window(const std::string& label) override;
  core::Status destroy_window(const std::string& label) override;
  core::Status minimize(const std::string& label) override;
  core::Status unminimize(const std::string& label) override;
  core::Status maximize(const std::string& label, bool on) override;
  core::Status focus(const std::string& label) override;
  core::Status set_fullscreen(const std::string& label, bool on) override;
  core::Status set_title(const std::string& label, const std::string& title) override;
  core::Status set_size(const std::string& label, int width, int height) override;
  core::Status show(const std::string& label, bool visible) override;
  core::Result<std::string> title(const std::string& label) override;
  core::Result<std::pair<int, int>> size(const std::string& label) override;
  core::Result<bool> is_fullscreen(const std::string& label) override;
  core::Result<bool> is_minimized(const std::string& label) override;
  core::Result<bool> is_focused(const std::string& label) override;
  core::Status set_progress(const std::string& label, Progress progress) override;
  Progress progress() override { return progress_.get(); }
  void unlock_frame_rate(const std::string& label) override;
  void allow_pointer_lock(const std::string& label) override;

  void emit(const std::string& event, const core::Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const core::Json& payload) override;
  // The document is kept with the listener and sent along with each event, so an event names the
  // document that asked for it.
  bool listen(const std::string& label, std::uint64_t frame, std::uint64_t document, const std::string& event,
              std::uint64_t handler) override {
    return listeners_.add({label, frame, document, event, handler});
  }
  void unlisten(const std::string& label, std::uint64_t frame, const std::string& event,
                std::uint64_t handler) override {
    listeners_.remove(label, frame, event, handler);
  }
  // listeners_ learns of documents from on_user_message, as frames start and lose them, and
  // forgets the whole window when its web process ends.
  bool shows_document(const std::string& label, std::uint64_t frame, std::uint64_t document) override {
    return listeners_.shows(label, frame, document);
  }

  // Queued even when called on the main thread, unlike on_main, so `work` never runs inside this
  // call.
  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }
  // On the main thread this returns before finish runs. The queued work holds a bare `this`, so
  // the application must still exist then.
  void exit(int code) override {
    post_to_main([this, code] { finish(code); });
  }
  core::Status start_successor() override;
  const std::vector<std::string>& args() const override { return args_; }

  // Only the path is put together here; nothing creates the directory. With XDG_DATA_HOME unset
  // and the identifier org.example.app it is ~/.local/share/org.example.app.
  core::Result<fs::path> data_dir() override { return fs::path(g_get_user_data_dir()) / config_.identifier; }
  core::Result<fs::path> cache_dir() override { return fs::path(g_get_user_cache_dir()) / config_.identifier; }
  core::Result<fs::path> config_dir() override { return fs::path(g_get_user_config_dir()) / config_.identifier; }
  core::Result<fs::path> resource_dir() override {
    if (executable_.empty()) return core::fail("the program's own path is unknown");
    return executable_.parent_path();
  }
  core::Result<fs::path> user_config_dir() override { return fs::path(g_get_user_config_dir()); }
  core::Result<fs::path> downloads_dir() override {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return fs::path(dir);
    return fs::path(g_get_home_dir()) / "Downloads";
  }
  core::Result<fs::path> home_dir() override { return fs::path(g_get_home_dir()); }

  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  Notifications& notifications() override { return notifications_; }
  Autostart& autostart() override { return autostart_; }
  std::shared_ptr<Keychain> keychain() override { return keychain_; }
  DiskList& disks() override { return disks_; }
  const AppConfig& config() const override { return config_; }

 private:
  // ---- main thread only --------------------------------------------------------
  Window* find(const std::string& label) {
    // The pointer is only good while windows_ holds the window, so work that runs later keeps the
    // label instead, as deliver does.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // `f` must return a type that core::Error converts to. Off the main thread this waits until the
  // main loop has run the work, so it must not be called while the main thread waits for the
  // caller.
  template <class F>
  auto with_window(const std::string& label, F f) -> decltype(f(std::declval<Window&>())) {
    // The return type is spelled out because the two returns differ in type. Capturing by
    // reference holds because on_main comes back only after the work has run.
    return on_main([&]() -> decltype(f(std::declval<Window&>())) {
      // Looked up inside the main-thread work, so the window can't be destroyed between the lookup
      // and the call of `f`.
      Window* w = find(label);
      if (!w) return no_window(label);
      return f(*w);
    });
  }
  void finish(int code);
  // Started by a predecessor, with the setup done: the second report through
  // restart_fd_, once every window then open shows its first page
  // (after_first_load).
  void report_after_first_loads();
  void window_destroyed(Window* w);
  // Turns the payload into text once, on the calling thread, then posts one piece of work for all
  // listeners. Those whose window has gone by then are skipped.
  void deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload);
  // A malformed call gets an error, and a call the handler drops is rejected when the last copy of
  // its replier goes. The arguments are handed on as a file or as a function that copies them on
  // demand.
  void answer_call(Window* w, WebKitUserMessage* message);

  static void on_initialize_extensions(WebKitWebContext* context, gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  // TRUE means the message was taken, even if its parameters were malformed; FALSE leaves it to
  // WebKit.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_active(GObject*, GParamSpec*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);

  AppConfig config_;
  std::vector<std::string> args_;
  fs::path executable_;
  int restart_fd_ = -1;  // started by a predecessor: the socket to report through
  std::array<std::pair<GtkApp*, int>, 3> quit_signals_{};  // what on_quit_signal gets
  WebKitWebContext* context_ = nullptr;
  // Held by pointer so that an entry keeps its address while the vector grows.
  std::vector<std::unique_ptr<SchemeEntry>> schemes_;
  std::function<void(Call)> call_handler_;
  std::vector<std::function<void(const std::string&)>> webview_hooks_;
  std::vector<std::function<void()>> exit_hooks_;
  // Callbacks get the Window's address as their data, so a window must not be replaced while its
  // webview can still signal.
  std::map<std::string, std::unique_ptr<Window>> windows_;
  Listeners listeners_;
  LauncherProgress progress_;
  // attach gives WebKit this member's address, so it must outlive the context's messages.
  MediaReads media_reads_;
  bool loop_running_ = false, finishing_ = false;
  // Pointer-lock requests are granted to every webview of the application
  // once allow_pointer_lock() was called for one of them.
  bool pointer_lock_ = false;
  int exit_code_ = 0;

  DesktopOpener opener_;
  GtkDialogs dialogs_;
  DesktopNotifications notifications_;
  XdgAutostart autostart_;
  std::shared_ptr<SecretKeychain> keychain_ = std::make_shared<SecretKeychain>();
  MountedDisks disks_;
};

}  // namespace platform::gtk
