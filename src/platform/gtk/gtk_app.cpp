// The webview shell on GTK 3 and WebKitGTK 4.1.
//
// Threads: every GTK and WebKit object lives on the main thread. Public
// methods may be called from any thread; changes are carried out on the main
// thread and queries wait for its answer (inline when already on it).
//
// Page calls come from the web process extension (extension/), which reports
// the calling frame's id and the calling document's real address with each
// call.
//
// Navigation: a window's navigation policy is asked for its top-level page
// only (top_level_navigation.hpp).
#include "platform/gtk/gtk_app.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "platform/gtk/after_predecessor.hpp"
#include "platform/gtk/extension/bridge_messages.hpp"
#include "platform/gtk/launcher_progress.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/media_reads.hpp"
#include "platform/gtk/memory_body.hpp"
#include "platform/gtk/system_services.hpp"
#include "platform/gtk/top_level_navigation.hpp"
#include "platform/gtk/webview_features.hpp"
#include "platform/listeners.hpp"
#include "platform/successor.hpp"

namespace platform {

namespace {

using gtk::on_main;
using gtk::on_main_thread;
using gtk::post_to_main;
using gtk::take_memory_body;

core::Error no_window(const std::string& label) { return core::fail("no window labelled " + label); }

// How long a restarted program may take to report that it runs, and how long
// it waits at most for the program that started it to end.
constexpr std::chrono::seconds kSuccessorLimit{60};
constexpr std::chrono::seconds kPredecessorLimit{120};

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Finishes one scheme request, once; an answer that never comes becomes an
// error when the last copy of the responder goes away.
class SchemeFinisher {
 public:
  explicit SchemeFinisher(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeFinisher() {
    if (!answered_.exchange(true)) {
      auto* request = request_;
      post_to_main([request] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      });
    }
  }
  // Answers on the main thread: at once when called there (a handler that
  // answered before returning), else through its queue.
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    auto* request = request_;
    if (on_main_thread()) return finish(request, std::move(response));
    post_to_main([request, response = std::move(response)]() mutable { finish(request, std::move(response)); });
  }

 private:
  // Hands WebKit the body the handler made, without copying it: the stream
  // reads the memory in place (a string, or the pages a file was read
  // into) and frees it with the last reference, or reads the body's file
  // from a descriptor of its own. A failure finishes
  // the request with an error, as a broken transfer ends.
  static void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    int file = response.body_file && !response.failure ? response.body_file->open_for_reading() : -1;
    if (response.failure || (response.body_file && file < 0)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          response.failure ? response.failure->c_str() : "the answer can't be read");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
      return;
    }
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (file >= 0) {
      stream = g_unix_input_stream_new(file, TRUE);
      length = static_cast<gint64>(response.body_file->size());
    } else {
      GBytes* bytes = take_memory_body(response);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      length = static_cast<gint64>(g_bytes_get_size(bytes));
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(r, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : response.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The content type must be set on the response (main documents need
    // it) and stay in the header map (scripts read it from there).
    if (auto type = header(response.headers, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(r, type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_object_unref(request);
  }

  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

// Sends the reply to one page call, once; a call that is never answered is
// rejected when the last copy of its reply goes away.
class CallReplier {
 public:
  explicit CallReplier(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~CallReplier() { send(false, "The command gave no answer."); }
  void reply(core::Result<core::Json> result) {
    if (result) {
      send(true, core::compact(*result));
    } else {
      send(false, result.error());
    }
  }

 private:
  void send(bool ok, std::string text) {
    if (sent_.exchange(true)) return;
    auto* message = message_;
    post_to_main([message, ok, text = std::move(text)] {
      // The text may hold NUL bytes (an error naming the key the page sent).
      GVariant* params = g_variant_new("(b@ay)", ok,
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1));
      webkit_user_message_send_reply(message, webkit_user_message_new("zephrin:reply", params));
      g_object_unref(message);
    });
  }
  WebKitUserMessage* message_;
  std::atomic<bool> sent_{false};
};

class GtkApp;

struct Window {
  GtkApp* app = nullptr;
  WindowSpec window_spec;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<gtk::TopLevelNavigation> navigation;
  bool fullscreen = false;
  bool minimized = false;
};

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
  void listen(const std::string& label, std::uint64_t frame, const std::string& event,
              std::uint64_t handler) override {
    listeners_.add({label, frame, event, handler});
  }
  void unlisten(const std::string& label, std::uint64_t frame, const std::string& event,
                std::uint64_t handler) override {
    listeners_.remove(label, frame, event, handler);
  }

  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }
  void exit(int code) override {
    post_to_main([this, code] { finish(code); });
  }
  core::Status start_successor() override {
    if (executable_.empty()) return core::fail("the program's own path is unknown");
    return platform::start_successor(executable_, args_, kSuccessorLimit);
  }
  const std::vector<std::string>& args() const override { return args_; }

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
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  template <class F>
  auto with_window(const std::string& label, F f) -> decltype(f(std::declval<Window&>())) {
    return on_main([&]() -> decltype(f(std::declval<Window&>())) {
      Window* w = find(label);
      if (!w) return no_window(label);
      return f(*w);
    });
  }
  void finish(int code);
  void window_destroyed(Window* w);
  void deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload);
  void answer_call(Window* w, WebKitUserMessage* message);

  static void on_initialize_extensions(WebKitWebContext* context, gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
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
  std::vector<std::unique_ptr<SchemeEntry>> schemes_;
  std::function<void(Call)> call_handler_;
  std::vector<std::function<void(const std::string&)>> webview_hooks_;
  std::vector<std::function<void()>> exit_hooks_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  Listeners listeners_;
  gtk::LauncherProgress progress_;
  gtk::MediaReads media_reads_;
  bool loop_running_ = false, finishing_ = false;
  // Pointer-lock requests are granted to every webview of the application
  // once allow_pointer_lock() was called for one of them.
  bool pointer_lock_ = false;
  int exit_code_ = 0;

  gtk::DesktopOpener opener_;
  gtk::GtkDialogs dialogs_;
  gtk::DesktopNotifications notifications_;
  gtk::XdgAutostart autostart_;
  std::shared_ptr<gtk::SecretKeychain> keychain_ = std::make_shared<gtk::SecretKeychain>();
  gtk::MountedDisks disks_;
};

// ---- start-up --------------------------------------------------------------------

GtkApp::GtkApp(AppConfig config, int argc, char** argv)
    : config_(std::move(config)),
      executable_(executable_path()),
      restart_fd_(take_restart_fd()),
      progress_(config_.identifier),
      notifications_(config_.product_name.empty() ? config_.identifier : config_.product_name),
      autostart_(config_.identifier, config_.product_name, executable_) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  gtk::adopt_main_thread();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Zephrin: cannot open a display\n");
    std::exit(1);
  }
  if (!config_.product_name.empty()) g_set_application_name(config_.product_name.c_str());

  context_ = webkit_web_context_new();
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), this);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  media_reads_.attach(context_);
  gtk::TopLevelNavigation::register_stopped_scheme(context_);

  if (config_.icon_rgba && config_.icon_size > 0) {
    GBytes* bytes = g_bytes_new(config_.icon_rgba, static_cast<gsize>(config_.icon_size) * config_.icon_size * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_size,
                                                config_.icon_size, config_.icon_size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
}

GtkApp::~GtkApp() = default;

void GtkApp::on_initialize_extensions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  fs::path dir;
  fs::path base = self->executable_.parent_path();
  for (const auto& candidate : {base / "web-extensions", base.parent_path() / "web-extensions"}) {
    std::error_code ec;
    if (fs::exists(candidate / "libzephrin_web_extension.so", ec)) {
      dir = candidate;
      break;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "the page bridge (web-extensions/libzephrin_web_extension.so) is missing\n");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  GVariantBuilder scripts;
  g_variant_builder_init(&scripts, G_VARIANT_TYPE("as"));
  for (const auto& s : self->config_.page_scripts) g_variant_builder_add(&scripts, "s", s.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&scripts));
}

void GtkApp::register_scheme(const std::string& scheme, SchemeHandler handler) {
  on_main([&] {
    media_reads_.add_scheme(scheme, handler);
    schemes_.push_back(std::make_unique<SchemeEntry>(SchemeEntry{this, std::move(handler)}));
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, schemes_.back().get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  });
}

void GtkApp::set_call_handler(std::function<void(Call)> handler) {
  on_main([&] { call_handler_ = std::move(handler); });
}

void GtkApp::on_webview_created(std::function<void(const std::string&)> hook) {
  on_main([&] { webview_hooks_.push_back(std::move(hook)); });
}

void GtkApp::on_exit(std::function<void()> hook) {
  on_main([&] { exit_hooks_.push_back(std::move(hook)); });
}

// A session that ends, a `kill` or Ctrl+C: the application quits through its
// main loop as when its last window closes, so its exit hooks run (editor
// runtimes stopped). The status is the shell's for an end by that signal.
gboolean on_quit_signal(gpointer data) {
  auto* quit = static_cast<std::pair<GtkApp*, int>*>(data);
  quit->first->exit(128 + quit->second);
  return G_SOURCE_CONTINUE;
}

int GtkApp::run(std::function<core::Status(App&)> setup) {
  quit_signals_ = {{{this, SIGTERM}, {this, SIGINT}, {this, SIGHUP}}};
  for (auto& quit : quit_signals_) g_unix_signal_add(quit.second, on_quit_signal, &quit);
  auto start = [this, setup = std::move(setup)] {
    if (finishing_) return;
    auto status = setup(*this);
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      finish(1);
      return;
    }
    // Started by a predecessor: the setup has finished and the main window
    // exists, which is what makes this version the installed one.
    if (restart_fd_ >= 0) {
      report_started(restart_fd_);
      ::close(std::exchange(restart_fd_, -1));
    }
  };
  if (restart_fd_ >= 0) {
    // Started by a predecessor: the loop runs, so say so, and set up only
    // once the predecessor has ended its work.
    post_to_main([this, start = std::move(start)]() mutable {
      report_started(restart_fd_);
      gtk::after_predecessor(restart_fd_, kPredecessorLimit, std::move(start));
    });
  } else {
    post_to_main(std::move(start));
  }
  if (!finishing_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_code_;
}

void GtkApp::finish(int code) {
  if (finishing_) return;
  finishing_ = true;
  exit_code_ = code;
  for (auto& hook : exit_hooks_) hook();
  if (loop_running_) gtk_main_quit();
}

// ---- windows -----------------------------------------------------------------------

core::Status GtkApp::create_window(WindowSpec window_spec) {
  return on_main([&]() -> core::Status {
    if (windows_.count(window_spec.label)) return core::fail("a window with label `" + window_spec.label + "` already exists");
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->app = this;
    w->window_spec = std::move(window_spec);
    const std::string label = w->window_spec.label;

    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->widget), w->window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->widget), w->window_spec.width, w->window_spec.height);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    w->navigation = std::make_unique<gtk::TopLevelNavigation>(w->view, w->window_spec);
    if (!w->window_spec.background_throttling) {
      gtk::set_features(w->view, {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"}, false);
    }
    if (w->window_spec.min_size) gtk_widget_set_size_request(GTK_WIDGET(w->view), w->window_spec.min_size->first, w->window_spec.min_size->second);
    gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));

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

    windows_[label] = std::move(owned);
    for (auto& hook : webview_hooks_) hook(label);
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

core::Status GtkApp::close_window(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    gtk_window_close(GTK_WINDOW(w.widget));
    return {};
  });
}

core::Status GtkApp::destroy_window(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
    gtk_widget_destroy(w.widget);
    return {};
  });
}

core::Status GtkApp::minimize(const std::string& label) {
  return with_window(label, [](Window& w) -> core::Status {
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
  if (!has_window(label)) return no_window(label);
  progress_.set(progress);
  return {};
}

void GtkApp::unlock_frame_rate(const std::string& label) {
  auto work = [this, label] {
    Window* w = find(label);
    if (!w) return;
    gtk::set_features(w->view, {"PreferPageRenderingUpdatesNear60FPS", "PreferPageRenderingUpdatesNear60FPSEnabled"},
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
    if (find(label)) pointer_lock_ = true;
  };
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(work);
  }
}

// ---- events ------------------------------------------------------------------------

void GtkApp::deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload) {
  if (to.empty()) return;
  std::string text = core::compact(payload);
  post_to_main([this, to, event, text] {
    for (const auto& l : to) {
      Window* w = find(l.label);
      if (!w) continue;
      GVariant* params = g_variant_new(bridge_messages::kEventArgs, static_cast<guint64>(l.frame),
                                       static_cast<guint64>(l.handler), event.c_str(), text.c_str());
      webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(bridge_messages::kEvent, params),
                                           nullptr, nullptr, nullptr);
    }
  });
}

void GtkApp::emit(const std::string& event, const core::Json& payload) {
  deliver(listeners_.of(event), event, payload);
}

void GtkApp::emit_to(const std::string& label, const std::string& event, const core::Json& payload) {
  deliver(listeners_.of(event, &label), event, payload);
}

// ---- webview signals ---------------------------------------------------------------

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    gssize n;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      r.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  auto finisher = std::make_shared<SchemeFinisher>(request);
  entry->handler(std::move(r), [finisher](SchemeResponse response) { finisher->answer(std::move(response)); });
}

void GtkApp::answer_call(Window* w, WebKitUserMessage* message) {
  auto replier = std::make_shared<CallReplier>(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kCallArgs))) {
    replier->reply(core::fail("malformed call"));
    return;
  }
  guint64 frame = 0;
  const char* url = nullptr;
  GVariant* key_bytes = nullptr;
  GVariant* args_bytes = nullptr;
  g_variant_get(params, "(t&s@ay@ay)", &frame, &url, &key_bytes, &args_bytes);
  auto text_of = [](GVariant* bytes) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    std::string text(data ? static_cast<const char*>(data) : "", data ? size : 0);
    g_variant_unref(bytes);
    return text;
  };
  std::string key = text_of(key_bytes);
  if (!call_handler_) {
    g_variant_unref(args_bytes);
    replier->reply(core::fail("Command " + key + " not found"));
    return;
  }
  // The arguments go on as the page wrote them: the call handler reads them
  // only once the command gate has admitted the call.
  Call call{w->window_spec.label, frame, url, std::move(key), core::Json(nullptr),
            [replier](core::Result<core::Json> result) { replier->reply(std::move(result)); }};
  call.args_text = text_of(args_bytes);
  call_handler_(std::move(call));
}

gboolean GtkApp::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, bridge_messages::kCall) == 0) {
    w->app->answer_call(w, message);
    return TRUE;
  }
  if (w->navigation->on_message(message)) return TRUE;
  if (g_strcmp0(name, bridge_messages::kFrame) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kFrameArgs))) {
      guint64 frame = 0;
      g_variant_get(params, "(t)", &frame);
      w->app->listeners_.forget_frame(w->window_spec.label, frame);
    }
    return TRUE;
  }
  return FALSE;
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (w->window_spec.new_window) w->window_spec.new_window(uri ? uri : "");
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
  if (w->window_spec.new_window) w->window_spec.new_window(uri ? uri : "");
  return nullptr;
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
  return FALSE;
}

void GtkApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->listeners_.forget_window(w->window_spec.label);
}

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* w = nullptr;
  for (auto& [label, win] : self->windows_) {
    if (win->view == view) w = win.get();
  }
  if (!w || !w->window_spec.on_download) {
    webkit_download_cancel(download);
    return;
  }
  struct State {
    GtkApp* app;
    std::string label;
    fs::path destination;
    bool failed = false;
  };
  auto* state = new State{self, w->window_spec.label, {}, false};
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
                     if (!dest) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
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
  if (it == windows_.end() || it->second.get() != w) return;
  std::unique_ptr<Window> owned = std::move(it->second);
  windows_.erase(it);
  listeners_.forget_window(owned->window_spec.label);
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(owned->widget, owned.get());
  if (owned->window_spec.on_event) owned->window_spec.on_event(WindowEvent::Destroyed);
  if (windows_.empty()) finish(0);
}

void GtkApp::on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->window_spec.on_event) return;
  w->window_spec.on_event(gtk_window_is_active(GTK_WINDOW(object)) ? WindowEvent::Focused : WindowEvent::Unfocused);
}

gboolean GtkApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

}  // namespace

std::unique_ptr<App> make_gtk_app(AppConfig config, int argc, char** argv) {
  return std::make_unique<GtkApp>(std::move(config), argc, argv);
}

}  // namespace platform
